/*
 * Runs the settings store against real files in a temporary home. A typical test seeds the
 * settings file with put(), performs a save through sync() and compares the resulting bytes with
 * slurp(), so key order, indentation and number spelling are checked along with the values. The
 * saves are coroutines: sync() gives each one a loop of its own, while the lock test drives a
 * shared loop itself. The concurrency test forks real processes, because the file is also written
 * by other programs.
 */
#include "deep_agent/config/settings_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/temp_dir.hpp"

namespace deep_agent::config {
namespace {

namespace fs = std::filesystem;
using support::modeOf;

// Runs one store write to its end on a loop of its own.
base::Status sync(boost::asio::awaitable<base::Status> op) {
  boost::asio::io_context io;
  // Stays empty unless the completion handler runs, so a save that never finishes comes back as an
  // error Status instead of hanging the test.
  std::optional<base::Status> out;
  boost::asio::co_spawn(io, std::move(op), [&](std::exception_ptr, base::Status st) { out = std::move(st); });
  // Returns as soon as the loop has no work left; the 30 seconds are a ceiling, not a delay.
  io.run_for(std::chrono::seconds(30));
  return out.value_or(base::Status(base::Error("the write did not finish")));
}
using support::TempDir;

// A missing file reads as an empty string, so tests that care about the difference check the path
// separately.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  // The stream is a temporary: it is closed, and its text flushed, at the end of this statement,
  // before any save can read the file.
  std::ofstream(p, std::ios::binary) << text;
}

// Members are initialised in declaration order and paths is computed from dir, so dir has to stay
// first.
struct Home {
  TempDir dir;
  ConfigPaths paths = configPathsFor(dir.path);
};

// Reading tolerates a missing file, and the first save then has to create the folder, the settings
// file and the lock.
TEST(SettingsStore, NoFileReadsEmptyAndAKeyCreatesFolderAndFile) {
  Home home;
  EXPECT_EQ(readConfigFile(home.paths), Document::object());
  EXPECT_FALSE(loadLlmConfig(home.paths).has_value());
  auto keys = loadAllStoredApiKeys(home.paths);
  EXPECT_FALSE(keys.anthropic || keys.openai || keys.openrouter);

  ASSERT_TRUE(sync(saveApiKey("openai", "sk-test", home.paths)).ok());
  // The full text pins the format: two-space indentation and no newline at the end.
  EXPECT_EQ(slurp(home.paths.file), "{\n  \"agent\": {\n    \"openai_api_key\": \"sk-test\"\n  }\n}");
  // The key is stored as plain text, so the folder, the file and the lock must all be closed to
  // group and others.
  EXPECT_EQ(modeOf(home.paths.dir.string()), 0700u);
  EXPECT_EQ(modeOf(home.paths.file.string()), 0600u);
  EXPECT_EQ(modeOf(home.paths.lock.string()), 0600u);
  EXPECT_EQ(loadAllStoredApiKeys(home.paths).openai, "sk-test");
  // Only the file and its lock: no temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(home.paths.dir), fs::directory_iterator()), 2);
}

// A config is found only with usable provider, model and max_tokens: null, empty, zero or missing
// ones give nothing, whereas a limit written as text or a null top_p does not stand in the way.
TEST(SettingsStore, LoadLlmConfigPassesStoredValuesThrough) {
  struct Case {
    // Raw JSON spliced in as the value of "agent"; the last case is a valid string where an object
    // belongs.
    const char* agent;
    bool found;
  } cases[] = {
      {R"({"provider": "anthropic", "model": "claude-x", "max_tokens": 4096})", true},
      {R"({"provider": "openai", "model": "gpt", "max_tokens": "4096", "temperature": 2.0, "top_p": null})", true},
      {R"({"provider": "anthropic", "model": "claude-x", "max_tokens": 0})", false},
      {R"({"provider": "anthropic", "model": "", "max_tokens": 4096})", false},
      {R"({"provider": null, "model": "m", "max_tokens": 4096})", false},
      {R"({"provider": "anthropic", "model": "m"})", false},
      {R"("not a section")", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent);
    Home home;
    put(home.paths.file, std::string(R"({"agent": )") + c.agent + "}");
    auto cfg = loadLlmConfig(home.paths);
    ASSERT_EQ(cfg.has_value(), c.found);
  }
  // Loads the second case again to look at its values, so that entry has to keep its place in the
  // table.
  Home home;
  put(home.paths.file, std::string(R"({"agent": )") + cases[1].agent + "}");
  auto cfg = loadLlmConfig(home.paths);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->maxTokens, "4096");  // a text stays a text
  EXPECT_EQ(cfg->temperature, Document(2.0));
  // An absent setting is an empty optional, while a stored null is a present optional holding JSON
  // null.
  ASSERT_TRUE(cfg->topP.has_value());
  EXPECT_TRUE(cfg->topP->is_null());
}

// Holds keys the LLM save does not own, which must survive it. Values survive but spelling may
// not: after a rewrite 3.0 appears as 3, and the one-line future_knob is spread over several
// lines.
constexpr const char* kFrontEndFile = R"({
  "theme": "Mint",
  "watchlist_symbols": [
    "BTC/USDT",
    "ETH/USDT"
  ],
  "binance": {
    "api_key": "k",
    "secret": "s",
    "sandbox": false
  },
  "agent": {
    "provider": "openai",
    "model": "gpt-4o",
    "max_tokens": 2048,
    "temperature": 2.0,
    "top_p": 0.9,
    "summary_threshold": 40,
    "future_knob": {"nested": [1.0, {"x": null}]},
    "openai_api_key": "sk-old"
  },
  "unknown_top": 3.0
})";

TEST(SettingsStore, ProviderSwitchKeepsEverythingElseInPlace) {
  Home home;
  put(home.paths.file, kFrontEndFile);
  // The two empty optionals remove temperature and top_p, which the seeded file has; provider,
  // model and max_tokens change where they stand.
  ASSERT_TRUE(sync(saveLlmConfig({"anthropic", "claude-sonnet", 4096, std::nullopt, std::nullopt}, home.paths)).ok());
  EXPECT_EQ(slurp(home.paths.file), R"({
  "theme": "Mint",
  "watchlist_symbols": [
    "BTC/USDT",
    "ETH/USDT"
  ],
  "binance": {
    "api_key": "k",
    "secret": "s",
    "sandbox": false
  },
  "agent": {
    "provider": "anthropic",
    "model": "claude-sonnet",
    "max_tokens": 4096,
    "summary_threshold": 40,
    "future_knob": {
      "nested": [
        1,
        {
          "x": null
        }
      ]
    },
    "openai_api_key": "sk-old"
  },
  "unknown_top": 3
})");

  // Temperature and top-p come back appended after the keys already there.
  ASSERT_TRUE(sync(saveLlmConfig({"anthropic", "claude-sonnet", 4096, Document(2.0), Document(0.5)}, home.paths)).ok());
  auto agent = readConfigFile(home.paths)["agent"];
  // Iteration follows the order of the file, so comparing the key list also checks that the new
  // keys went to the end.
  std::vector<std::string> keys;
  for (auto it = agent.begin(); it != agent.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"provider", "model", "max_tokens", "summary_threshold", "future_knob",
                                            "openai_api_key", "temperature", "top_p"}));
  // The missing comma after 0.5 shows that top_p is the last key of the section.
  EXPECT_NE(slurp(home.paths.file).find("\"temperature\": 2,\n    \"top_p\": 0.5\n"), std::string::npos);
}

TEST(SettingsStore, ApiKeysByProvider) {
  Home home;
  // A null section counts as an absent one and is replaced by an object, unlike the text section
  // refused in the next test.
  put(home.paths.file, R"({"theme": "Mint", "agent": null})");
  // A provider without a key slot is no error: the save succeeds and stores no key.
  ASSERT_TRUE(sync(saveApiKey("mistral", "x", home.paths)).ok());
  EXPECT_EQ(slurp(home.paths.file), "{\n  \"theme\": \"Mint\",\n  \"agent\": {}\n}");

  ASSERT_TRUE(sync(saveApiKey("anthropic", " a ", home.paths)).ok());
  ASSERT_TRUE(sync(saveApiKey("openrouter", "r", home.paths)).ok());
  // The second anthropic key replaces the first in place, so it still precedes the openrouter key
  // saved in between.
  ASSERT_TRUE(sync(saveApiKey("anthropic", "a2", home.paths)).ok());
  EXPECT_EQ(slurp(home.paths.file),
            "{\n  \"theme\": \"Mint\",\n  \"agent\": {\n    \"anthropic_api_key\": \"a2\",\n"
            "    \"openrouter_api_key\": \"r\"\n  }\n}");
  auto keys = loadAllStoredApiKeys(home.paths);
  EXPECT_EQ(keys.anthropic, "a2");
  EXPECT_EQ(keys.openai, std::nullopt);
  EXPECT_EQ(keys.openrouter, "r");

  // Stored exactly, blanks included.
  ASSERT_TRUE(sync(saveApiKey("openai", " ", home.paths)).ok());
  EXPECT_EQ(loadAllStoredApiKeys(home.paths).openai, " ");
}

TEST(SettingsStore, FileItCannotReadIsNeverReplaced) {
  // An empty file is refused although a missing one is accepted: it exists, so its content may
  // have been lost rather than never written.
  const char* contents[] = {
      "{\"binance\": {\"secret\": \"s\"},",  // cut short by an editor
      "",
      "[1, 2]",
      "null",
      "{\"agent\": \"not a section\", \"binance\": {}}",
  };
  for (const char* text : contents) {
    SCOPED_TRACE(text);
    Home home;
    put(home.paths.file, text);
    auto key = sync(saveApiKey("openai", "sk", home.paths));
    ASSERT_FALSE(key.ok());
    EXPECT_NE(key.error().message().find(home.paths.file.string()), std::string::npos) << key.error().message();
    auto llm = sync(saveLlmConfig({"openai", "gpt", 1, std::nullopt, std::nullopt}, home.paths));
    ASSERT_FALSE(llm.ok());
    // The refusal must leave the file byte for byte as it was, after both kinds of save.
    EXPECT_EQ(slurp(home.paths.file), text);
  }

  // A path that cannot be read as a file at all.
  Home home;
  fs::create_directories(home.paths.file);
  auto r = sync(saveApiKey("openai", "sk", home.paths));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), base::Errc::Io);
  EXPECT_TRUE(fs::is_directory(home.paths.file));
  // The plain read gives an empty object here as well, so its result cannot tell an unreadable
  // path from a missing file.
  EXPECT_EQ(readConfigFile(home.paths), Document::object());
}

TEST(SettingsStore, WaitsForTheOtherProgramsLockWithoutHoldingTheLoop) {
  Home home;
  put(home.paths.file, "{\"theme\": \"Mint\"}");
  // An flock belongs to the open file description, so this descriptor shuts out a second open of
  // the lock file even within one process, and can play the other program.
  int fd = ::open(home.paths.lock.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);

  // While the save waits for the lock, other work on the same loop goes on; here that work is
  // what lets the other program go.
  boost::asio::io_context io;
  std::vector<std::string> order;
  std::optional<base::Status> saved;
  // Spawned before the other task, so the save gets its first try at the lock while it is held;
  // nothing runs until run_for().
  boost::asio::co_spawn(io, saveApiKey("openai", "sk", home.paths), [&](std::exception_ptr, base::Status st) {
    order.push_back("saved");
    saved = std::move(st);
  });
  // The coroutine reaches its captures through this closure, which therefore has to outlive the
  // run.
  auto other = [&]() -> boost::asio::awaitable<void> {
    // Each tick needs the loop to be free. A save blocking its thread on the lock would stop these
    // timers, and the close below would never come.
    for (int i = 0; i < 3; ++i) {
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(1));
      co_await t.async_wait(boost::asio::use_awaitable);
      order.push_back("tick");
    }
    EXPECT_EQ(slurp(home.paths.file), "{\"theme\": \"Mint\"}") << "nothing written while the lock is held";
    ::close(fd);
    // No suspension separates this from the close, so "saved" cannot slip in ahead of it.
    order.push_back("released");
  };
  boost::asio::co_spawn(io, other(), boost::asio::detached);
  io.run_for(std::chrono::seconds(30));
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->ok()) << saved->error().report();
  EXPECT_EQ(order, (std::vector<std::string>{"tick", "tick", "tick", "released", "saved"}));
  EXPECT_EQ(loadAllStoredApiKeys(home.paths).openai, "sk");
}

TEST(SettingsStore, WritesThroughALinkAndRefusesAWriteProtectedFile) {
  Home home;
  const fs::path real = home.dir.path / "dotfiles" / "settings.json";
  put(real, "{\"theme\": \"Mint\"}");
  fs::create_directories(home.paths.dir);
  fs::create_symlink(real, home.paths.file);
  ASSERT_TRUE(sync(saveApiKey("openai", "sk", home.paths)).ok());
  // Renaming a new file onto the link's own path would have turned the link into a regular file.
  EXPECT_TRUE(fs::is_symlink(home.paths.file));
  EXPECT_EQ(slurp(real), "{\n  \"theme\": \"Mint\",\n  \"agent\": {\n    \"openai_api_key\": \"sk\"\n  }\n}");

  ::chmod(real.c_str(), 0444);
  // Replacing a file by rename needs write permission on its folder only, so mode 0444 would not
  // by itself stop such a save; the store has to refuse.
  const std::string before = slurp(real);
  auto st = sync(saveApiKey("openai", "other", home.paths));
  ASSERT_FALSE(st.ok());
  // The message names the configured path, which is the link, not the file it leads to.
  EXPECT_EQ(st.error().message(), "failed to write " + home.paths.file.string() +
                                      ": file is write-protected (mode 0444); it was left unchanged");
  EXPECT_EQ(slurp(real), before);
}

// Two processes increment one counter many times while the parent keeps reading the file: no
// increment may be lost and no read may see a partial file.
TEST(SettingsStore, ConcurrentWritersLoseNothingAndNeverTearTheFile) {
  constexpr int kWrites = 150;
  Home home;
  put(home.paths.file, "{\"theme\": \"Mint\", \"counter\": 0}");
  pid_t children[2];
  for (int c = 0; c < 2; ++c) {
    children[c] = ::fork();
    ASSERT_GE(children[c], 0);
    if (children[c] == 0) {
      // A stuck child is killed by SIGALRM, which the parent sees as an exit that is not normal.
      alarm(30);
      std::string mine = c == 0 ? "a_last" : "b_last";
      for (int i = 0; i < kWrites; ++i) {
        // The increment starts from the document handed to the callback; a counter read before the
        // call could be stale by the time it is written.
        auto st = sync(updateConfigFile(
            [&](Document& d) -> base::Status {
              d["counter"] = d["counter"].get<int64_t>() + 1;
              d[mine] = i;
              return {};
            },
            home.paths));
        // _exit() leaves without running destructors or returning into the forked copy of the test
        // runner; the exit code carries the failure to the parent.
        if (!st.ok()) ::_exit(2);
      }
      ::_exit(0);
    }
  }
  int reads = 0;
  int running = 2;
  while (running > 0) {
    // Reads without taking the lock, so even an unlocked reader must find a whole document.
    std::string text = slurp(home.paths.file);
    // With exceptions off, broken JSON gives a discarded value, which the assertion can report
    // with the text.
    auto doc = Document::parse(text, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << "torn read: " << text;
    ASSERT_EQ(doc["theme"], "Mint");
    ++reads;
    for (pid_t& pid : children) {
      int status = 0;
      // WNOHANG returns 0 for a child still running. A reaped child is set to -1 and must be
      // skipped, since waitpid(-1) would wait for any child.
      if (pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        pid = -1;
        --running;
      }
    }
  }
  auto doc = readConfigFile(home.paths);
  // Two writers of 150 increments each give 300; a lost update would leave less. The last index
  // each child stores is 149.
  EXPECT_EQ(doc["counter"], 2 * kWrites);
  EXPECT_EQ(doc["a_last"], kWrites - 1);
  EXPECT_EQ(doc["b_last"], kWrites - 1);
  EXPECT_GT(reads, 0);
  EXPECT_EQ(std::distance(fs::directory_iterator(home.paths.dir), fs::directory_iterator()), 2);
}

// The lock is a separate file beside the settings, so replacing settings.json does not change
// which file the programs lock.
TEST(SettingsStore, PathsBelowTheHomeFolder) {
  auto p = configPathsFor("/home/trader");
  EXPECT_EQ(p.dir, "/home/trader/.tavik");
  EXPECT_EQ(p.file, "/home/trader/.tavik/settings.json");
  EXPECT_EQ(p.lock, "/home/trader/.tavik/settings.lock");
}

}  // namespace
}  // namespace deep_agent::config
