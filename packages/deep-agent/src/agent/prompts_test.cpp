/*
 * Pins the four agent prompts byte for byte and guards a few phrases in them. The first test walks
 * a table of expected values and hashes each text with the local helper, while its length, edge
 * and whitespace checks narrow down what changed when a digest no longer matches. The second test
 * looks for tool names that must stay out of the subagent prompts and for wording the main prompt
 * must keep.
 */
#include "deep_agent/agent/prompts.hpp"

#include <sodium.h>

#include <gtest/gtest.h>

#include "base/utf8.hpp"

namespace {

using namespace deep_agent::agent;

// Emits two lowercase digits per byte, high half first, so 0xbe becomes "be". The digest literals
// in the table must be lowercase too.
std::string sha256(std::string_view text) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

// A prompt is the copilot's behaviour: a single changed character is a regression. The digests
// were taken from the reviewed texts; a deliberate edit updates them here.
TEST(Prompts, EachTextIsExactlyTheReviewedOne) {
  struct Case {
    const char* name;
    std::string_view text;
    size_t characters;
    const char* digest;
    const char* begins;
    const char* ends;
  } cases[] = {
      {"SYSTEM_PROMPT", SYSTEM_PROMPT, 3350, "be919d94856bf9c0a7b0bd9b244dd1966da08e33ba377dd378bf633a8aa9a1b6",
       "You are TAVIK, a professional AI crypto trading copilot", "offer a safer alternative."},
      {"RESEARCH_SYSTEM_PROMPT", RESEARCH_SYSTEM_PROMPT, 4436,
       "0577f52181e9f669d6e19c7af14e8b87dc77e906f8066737a12001c3a01fb9d8", "You are TAVIK Research Agent",
       "- Use bullet points and tables for clarity"},
      {"PORTFOLIO_SYSTEM_PROMPT", PORTFOLIO_SYSTEM_PROMPT, 2831,
       "b5358697c8288476efd2610cca7f622e5b32de62253754e74f0591e76515fdcb", "You are TAVIK Portfolio Agent",
       "- Include chain name when showing on-chain data"},
      {"TRADING_SYSTEM_PROMPT", TRADING_SYSTEM_PROMPT, 5147,
       "4a1453767978fcee8b828718da5d74123eba55a99d9e44a1a30cbbdbd566efaf", "You are TAVIK Trading Agent",
       "  - Percentages: 2 decimals"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected number is in characters as the UTF-8 helper counts them, while the digest
    // covers the raw bytes.
    EXPECT_EQ(base::utf8::length(c.text), c.characters);
    EXPECT_TRUE(c.text.starts_with(c.begins));
    EXPECT_TRUE(c.text.ends_with(c.ends)) << "no line feed after the last line";
    EXPECT_EQ(sha256(c.text), c.digest);
    EXPECT_EQ(c.text.find(" \n"), std::string_view::npos) << "no line ends in a blank";
    EXPECT_EQ(c.text.find('\r'), std::string_view::npos);
  }
}

TEST(Prompts, SubagentPromptsLeaveTheOrderHistoryToolsUnmentioned) {
  for (std::string_view text : {RESEARCH_SYSTEM_PROMPT, PORTFOLIO_SYSTEM_PROMPT, TRADING_SYSTEM_PROMPT}) {
    EXPECT_EQ(text.find("list_spot_order_history"), std::string_view::npos);
    EXPECT_EQ(text.find("list_perp_order_history"), std::string_view::npos);
  }
  // The main prompt has to name the delegation tool and the "trading" subagent, whose spelling
  // matches the name createTradingSubagent gives its spec.
  EXPECT_NE(SYSTEM_PROMPT.find("`task`"), std::string_view::npos);
  EXPECT_NE(SYSTEM_PROMPT.find("\"trading\" subagent"), std::string_view::npos);
}

}  // namespace
