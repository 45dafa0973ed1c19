// The setup wizard driven through a pseudo-terminal as a user would type.

#include "settings/wizard.hpp"

#include <gtest/gtest.h>

#include <termios.h>
#include <cstdio>
#include <cstring>

#include "support/startup_pty.hpp"
#include "support/startup_temp_home.hpp"

namespace settings {
namespace {

using support::StartupPty;
using support::StartupTempHome;

// The child's body: the wizard with the launch check placing the runtime folder in the home, then
// one line with its result and whether the terminal's modes are as they were before.
std::function<int()> wizard_child(const StartupTempHome& home) {
  // Copied into the closure below, so the child's body does not depend on the reference to the
  // home.
  fs::path exe = home.root() / "bin" / "tavik";
  return [exe] {
    termios before{}, after{};
    ::tcgetattr(0, &before);
    auto st = run_setup_wizard(Console{}, [&] { return check_launch_config(exe); });
    ::tcgetattr(0, &after);
    // Echo and line mode live in c_lflag, carriage return translation in c_iflag and the control
    // characters in c_cc, so a masked prompt that forgot to undo its mode shows up here. The
    // control modes and speeds are not compared.
    bool same = before.c_lflag == after.c_lflag && before.c_iflag == after.c_iflag && before.c_oflag == after.c_oflag &&
                std::memcmp(before.c_cc, after.c_cc, sizeof before.c_cc) == 0;
    // The tests wait for this exact shape, so a change to it must be made in their expected texts
    // too. An error message takes the place of "ok".
    std::printf("RESULT[%s] TERMINAL[%s]\n", st.ok() ? "ok" : st.error().message().c_str(), same ? "same" : "changed");
    std::fflush(stdout);
    return 0;
  };
}

// Takes the default of each of the next `n` line prompts, then reads back what the wizard saved.
base::Result<WizardConfig> keep_defaults_and_save(StartupPty& pty, const StartupTempHome& home, int n) {
  // The count must match the prompts still to come. With too few, the wizard keeps waiting and the
  // result line is not found; with too many, the search for another prompt fails.
  for (int i = 0; i < n; ++i) {
    if (!pty.expect(": ")) return base::fail("no prompt\n" + pty.transcript());
    pty.send("\n");
  }
  if (!pty.expect("RESULT[ok] TERMINAL[same]")) return base::fail("no result\n" + pty.transcript());
  if (pty.wait() != 0) return base::fail("the wizard did not exit 0");
  // Reads the file back through the wizard's own parser, so callers compare values and not the
  // text layout.
  return parse_wizard_config(StartupTempHome::read(home.settings()));
}

// Waits for each prompt and answers it.
void answer(StartupPty& pty, const std::vector<std::pair<std::string, std::string>>& steps) {
  // An empty reply only checks that the text appeared, as nothing is typed for it. A failed wait
  // leaves this helper alone; the calling test goes on with its next statement.
  for (const auto& [prompt, reply] : steps) {
    ASSERT_TRUE(pty.expect(prompt)) << "waiting for " << prompt << "\n---\n" << pty.transcript();
    pty.send(reply);
  }
}

// Starts without a settings file, gives refused answers along with good ones, and compares the
// saved file byte for byte.
TEST(SetupWizard, FirstRunAsksEverythingAndSavesEveryKey) {
  StartupTempHome home;
  StartupPty pty(wizard_child(home));
  // Replies to secret prompts end in \r, the others in \n. In the BINANCE secret, three deletes
  // cut "bsec" to "b", and "secret" then makes "bsecret". The token limit refuses 0, the fraction
  // form 2048.0 and 4294967296, which is one more than a uint32_t holds, but takes +42 as 42.
  // Temperature refuses 2.01 and NaN, and takes 1e-1 as 0.1. The provider OpenRouter is accepted
  // and stored in lower case, while ANTHROPIC is refused.
  answer(pty, {
                  {"Configuration is not ready: missing settings file at " + home.settings().string() +
                       " (create ~/.tavik/settings.json)\nComplete setup before starting the TUI.\n\n",
                   ""},
                  {"=== TAVIK Config Wizard ===\nConfig path: " + home.settings().string() +
                       "\nFill in missing fields only. Press Enter to keep existing values.\n\n"
                       "[1/4] Exchange configuration\n\nBINANCE API key: ",
                   "  bkey-\xc3\xa9\r"},
                  {"BINANCE secret: ", "\r"},  // blank: required
                  {"This field is required.\nBINANCE secret: ", "bsec\x7f\x7f\x7fsecret\r"},
                  {"BINANCE sandbox [y/N]: ", "maybe\n"},
                  {"Invalid input. Use y/n.\nBINANCE sandbox [y/N]: ", "YES\n"},
                  {"[SKIP] Solana RPC URL already set\nSolana private key (optional): ", "\r"},
                  {"Jupiter API key (optional): ", "jup\r"},
                  {"\n[2/4] Agent provider\n\n\nLLM provider:\n  1. Anthropic\n  2. OpenAI\n  3. OpenRouter\n"
                   "Choose provider [1]: ",
                   "ANTHROPIC\n"},
                  {"Invalid input. Choose 1, 2, or 3.\n\nLLM provider:\n", ""},
                  {"Choose provider [1]: ", "4\n"},
                  {"Invalid input. Choose 1, 2, or 3.\n", ""},
                  {"Choose provider [1]: ", "OpenRouter\n"},
                  {"OPENROUTER API key: ", "sk-or-123\r"},
                  {"\n[3/4] Agent model and generation settings\n\nAgent model (optional): ", "\n"},
                  {"Agent max tokens [2048]: ", "0\n"},
                  {"Must be a number > 0.\nAgent max tokens [2048]: ", "2048.0\n"},
                  {"Must be a number > 0.\n", ""},
                  {"Agent max tokens [2048]: ", "4294967296\n"},
                  {"Must be a number > 0.\n", ""},
                  {"Agent max tokens [2048]: ", "+42\n"},
                  {"Agent temperature [0.3]: ", "2.01\n"},
                  {"Must be a number between 0 and 2.\nAgent temperature [0.3]: ", "NaN\n"},
                  {"Must be a number between 0 and 2.\n", ""},
                  {"Agent temperature [0.3]: ", "1e-1\n"},
                  {"Agent top_p [0.9]: ", "\n"},
                  {"\n[4/4] Token optimization and safety (press Enter to keep defaults)\n\n"
                   "Conversation history token budget [4000]: ",
                   "\n"},
                  {"Summarize after message count [10]: ", "\n"},
                  {"Recent messages to keep with summary [6]: ", "\n"},
                  {"Summary provider override (optional, empty = current provider): ", "\n"},
                  {"Summary model override (optional, empty = current model): ", "  small  \n"},
                  {"Summary max tokens [256]: ", "\n"},
                  {"Require approval before executing trades [Y/n]: ", "\n"},
              });
  // TERMINAL[same] also shows that the masked prompts put the terminal's modes back.
  ASSERT_TRUE(pty.expect("\nConfiguration saved to " + home.settings().string() +
                         "\nValidating configuration...\n\nRESULT[ok] TERMINAL[same]"))
      << pty.transcript();
  EXPECT_EQ(pty.wait(), 0);
  const std::string t = pty.raw();
  // The bare word "secret" is part of a prompt, so the search adds the \r that was typed after it.
  // Likewise "jup" in lower case does not match the "Jupiter" of its prompt.
  for (const char* secret : {"bkey", "bsec", "secret\r", "sk-or", "jup"})
    EXPECT_EQ(t.find(secret), std::string::npos) << secret << " was echoed";
  EXPECT_NE(t.find("BINANCE API key: *"), std::string::npos) << "typed keys show as stars";

  // The theme was never asked for and stays null, while optional texts left blank are stored as
  // "". The blanks typed around "bkey-\xc3\xa9" and "small" are gone, and YES became true.
  EXPECT_EQ(StartupTempHome::read(home.settings()),
            "{\n"
            "  \"theme\": null,\n"
            "  \"watchlist_symbols\": [],\n"
            "  \"binance\": {\n"
            "    \"api_key\": \"bkey-\xc3\xa9\",\n"
            "    \"secret\": \"bsecret\",\n"
            "    \"sandbox\": true\n"
            "  },\n"
            "  \"solana\": {\n"
            "    \"rpc_url\": \"https://api.mainnet-beta.solana.com\",\n"
            "    \"private_key\": \"\",\n"
            "    \"jupiter_api_key\": \"jup\"\n"
            "  },\n"
            "  \"agent\": {\n"
            "    \"provider\": \"openrouter\",\n"
            "    \"model\": \"\",\n"
            "    \"max_tokens\": 42,\n"
            "    \"temperature\": 0.1,\n"
            "    \"top_p\": 0.9,\n"
            "    \"message_tokens\": 4000,\n"
            "    \"summary_threshold\": 10,\n"
            "    \"summary_recent_messages\": 6,\n"
            "    \"summary_provider\": \"\",\n"
            "    \"summary_model\": \"small\",\n"
            "    \"summary_max_tokens\": 256,\n"
            "    \"trade_approval\": true,\n"
            "    \"anthropic_api_key\": \"\",\n"
            "    \"openai_api_key\": \"\",\n"
            "    \"openrouter_api_key\": \"sk-or-123\"\n"
            "  }\n"
            "}");
}

// A file with some values present: stored ones are not asked for again, and parts the wizard never
// asks about must survive the save.
TEST(SetupWizard, PartialFileSkipsStoredValuesAndKeepsTheRest) {
  StartupTempHome home;
  // The null secret counts as missing and is asked for. The absent RPC URL has already taken its
  // default, so it is skipped like a stored one.
  home.write_settings(R"({"theme": "Mint", "watchlist_symbols": ["ETH/USDT"],
    "binance": {"api_key": "stored-key", "secret": null},
    "solana": {"private_key": "pk"},
    "agent": {"provider": "OpenAI", "model": "m1", "openai_api_key": "0123456789012345678901234567890123456789",
              "openrouter_api_key": "or-key"}})");
  StartupPty pty(wizard_child(home));
  // The stored private key is passed over without a line of its own, so the Jupiter prompt follows
  // the URL line directly. The provider offered is 3 although the file names OpenAI, so 2 has to
  // be typed; Enter would take the offered one. The stored key shows one star per character.
  answer(pty, {
                  {"[SKIP] BINANCE API key already set\nBINANCE secret: ", "s3\r"},
                  {"BINANCE sandbox [y/N]: ", "\n"},
                  {"[SKIP] Solana RPC URL already set\nJupiter API key (optional): ", "\r"},
                  {"Choose provider [3]: ", "2\n"},
                  {"OPENAI API key [****************************************, press Enter to keep]: ", "\r"},
                  {"Agent model (optional) [m1]: ", "\n"},
              });
  // Ten prompts remain, from the agent's max tokens to trade approval; the model was answered
  // above.
  auto saved = keep_defaults_and_save(pty, home, 10);
  ASSERT_TRUE(saved.ok()) << saved.error().message();
  EXPECT_EQ(saved->theme, "Mint");
  EXPECT_EQ(saved->watchlist_symbols, std::vector<std::string>{"ETH/USDT"});
  EXPECT_EQ(saved->binance.api_key, "stored-key");
  EXPECT_EQ(saved->binance.secret, "s3");
  EXPECT_EQ(saved->solana.private_key, "pk");
  // The file said "OpenAI"; choosing 2 stores the lower-case name.
  EXPECT_EQ(saved->agent.provider, "openai");
  EXPECT_EQ(saved->agent.model, "m1");
  EXPECT_EQ(saved->agent.openai_api_key, "0123456789012345678901234567890123456789");
  EXPECT_EQ(saved->agent.openrouter_api_key, "or-key") << "keys of other providers stay";
}

TEST(SetupWizard, CtrlCInAMaskedPromptCancelsAndRestoresTheTerminal) {
  StartupTempHome home;
  StartupPty pty(wizard_child(home));
  // The byte \x03 is what Ctrl+C sends, here after two characters of a key have been typed.
  answer(pty, {{"BINANCE API key: ", "ab\x03"}});
  // The cancel comes back as an ordinary error: the child lives on to print this line and exits
  // with 0, which a process ended by SIGINT would not do.
  ASSERT_TRUE(pty.expect("\nRESULT[input cancelled by user] TERMINAL[same]")) << pty.transcript();
  EXPECT_EQ(pty.wait(), 0);
  EXPECT_FALSE(fs::exists(home.settings())) << "nothing is saved after a cancel";
}

TEST(SetupWizard, EndOfInputAtTheRequiredUrlEndsTheWizard) {
  StartupTempHome home;
  // A URL of blanks counts as missing, so the default does not replace it and the prompt appears.
  // The stored key and secret leave only the sandbox question before it.
  home.write_settings(R"({"binance": {"api_key": "k", "secret": "s"}, "solana": {"rpc_url": "  "}})");
  StartupPty pty(wizard_child(home));
  // Ctrl+D at an empty line ends the input for a line read; the sandbox question takes it as blank.
  answer(pty, {{"BINANCE sandbox [y/N]: ", "\x04"}, {"Solana RPC URL: ", "\x04"}});
  // A required prompt asks again after a blank answer. If the end of input were taken as blank
  // here too, the wizard would ask forever, so it must end with an error.
  ASSERT_TRUE(pty.expect("RESULT[end of input] TERMINAL[same]")) << pty.transcript();
  EXPECT_EQ(pty.wait(), 0);
}

TEST(SetupWizard, FileThatDoesNotFitIsKeptBesideTheNewOne) {
  StartupTempHome home;
  // Cut off before both closing braces, so it is not valid JSON. Nothing is salvaged from it: the
  // API key is asked for although "k" can be read in the text.
  const std::string broken = "{\"theme\": \"Mint\", \"binance\": {\"api_key\": \"k\"";
  home.write_settings(broken);
  StartupPty pty(wizard_child(home));
  // Secret prompts redraw themselves at each key, so every answer waits for its own prompt text.
  answer(pty, {{"not ready: invalid JSON in " + home.settings().string(), ""},
               {"BINANCE API key: ", "k2\r"},
               {"BINANCE secret: ", "s2\r"},
               {"BINANCE sandbox [y/N]: ", "\n"},
               {"Solana private key (optional): ", "\r"},
               {"Jupiter API key (optional): ", "\r"},
               {"Choose provider [1]: ", "\n"},
               {"ANTHROPIC API key: ", "a-key\r"},
               {"Agent model (optional): ", "\n"},
               {"Agent max tokens [2048]: ", "\n"},
               {"Agent temperature [0.3]: ", "\n"},
               {"Agent top_p [0.9]: ", "\n"},
               {"Conversation history token budget [4000]: ", "\n"},
               {"Summarize after message count [10]: ", "\n"},
               {"Recent messages to keep with summary [6]: ", "\n"},
               {"Summary provider override (optional, empty = current provider): ", "\n"},
               {"Summary model override (optional, empty = current model): ", "\n"},
               {"Summary max tokens [256]: ", "\n"},
               {"Require approval before executing trades [Y/n]: ", "\n"}});
  ASSERT_TRUE(pty.expect("Previous file kept as " + home.settings().string() + ".bak")) << pty.transcript();
  ASSERT_TRUE(pty.expect("RESULT[ok]")) << pty.transcript();
  EXPECT_EQ(pty.wait(), 0);
  // The copy must equal the old file byte for byte, so the user can still recover values from it
  // by hand.
  EXPECT_EQ(StartupTempHome::read(home.settings().string() + ".bak"), broken);
  // 0600 lets the owner read and write and gives group and others nothing.
  EXPECT_EQ(StartupTempHome::mode(home.settings().string() + ".bak"), 0600u) << "the copy may hold credentials";
}

// Input that arrives early must neither be lost when a masked prompt changes the terminal's mode
// nor slip to a later prompt.
TEST(SetupWizard, TypeAheadLandsOnThePromptItWasTypedFor) {
  StartupTempHome home;
  home.write_settings(R"({"binance": {"api_key": "stored-key"},
    "agent": {"provider": "openai", "openai_api_key": "sk-stored"}})");
  StartupPty pty(wizard_child(home));
  // A secret pasted together with the next answer: the sandbox question gets the "y", shown as
  // if typed, and the Solana key prompt after it gets nothing of it.
  answer(pty,
         {
             {"BINANCE secret: ", "SEC\ry\r"},
             {"BINANCE sandbox [y/N]: y\n[SKIP] Solana RPC URL already set\nSolana private key (optional): ", "\r"},
             {"Jupiter API key (optional): ", "\r"},
             {"Choose provider [2]: ", "\n"},
             {"OPENAI API key [*********, press Enter to keep]: ", "\r"},
         });
  // Eleven prompts here, one more than in the partial file test, because the agent model has not
  // been answered yet.
  auto saved = keep_defaults_and_save(pty, home, 11);
  ASSERT_TRUE(saved.ok()) << saved.error().message();
  EXPECT_EQ(saved->binance.secret, "SEC");
  EXPECT_TRUE(saved->binance.sandbox);
  EXPECT_EQ(saved->solana.private_key, "");
  // The upper-case text occurs in no prompt, so a match could only come from echoed typing.
  EXPECT_EQ(pty.raw().find("SEC"), std::string::npos) << "the secret was echoed";
}

TEST(SetupWizard, FailuresItCannotFixEndTheStartAtOnce) {
  StartupTempHome home;
  // A folder in place of the settings file makes the read fail for every user, including root,
  // whom file permissions would not stop.
  fs::create_directories(home.settings());
  StartupPty pty(wizard_child(home));
  // No answer is sent, so the result must arrive without a single prompt having been waited on.
  ASSERT_TRUE(pty.expect("RESULT[failed to read " + home.settings().string() + "]")) << pty.transcript();
  // The banner contains this word, so its absence shows that the questions never began.
  EXPECT_EQ(pty.transcript().find("Wizard"), std::string::npos);
  EXPECT_EQ(pty.wait(), 0);
}

// Blanks at both ends are dropped before counting, so a text of blanks gives no stars. Characters
// are counted, not bytes: \xc3\xa9 is one character in UTF-8, so the four bytes left of the last
// example give three stars.
TEST(MaskSecret, OneStarPerCharacterOfTheTrimmedText) {
  EXPECT_EQ(mask_secret(""), "");
  EXPECT_EQ(mask_secret("   "), "");
  EXPECT_EQ(mask_secret(" ab\xc3\xa9 "), "***");
}

}  // namespace
}  // namespace settings
