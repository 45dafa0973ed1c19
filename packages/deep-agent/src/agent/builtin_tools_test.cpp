/*
 * Checks path normalization, the file tools, the to-do tool and line numbering mostly through the
 * exact texts they answer with, so a change of wording breaks a test. The file tests build a
 * backend over a plain FileMap that plays one thread's state, with or without a shared
 * MemoryStore, and act on it through the text functions. Steps inside a test build on each other:
 * later expectations rely on files left by earlier writes and on refused calls having changed
 * nothing.
 */
#include "deep_agent/agent/builtin_tools.hpp"

#include <gtest/gtest.h>

#include "support/http_async.hpp"

namespace {

using namespace deep_agent::agent;
using nlohmann::json;

// Relative input gains a leading slash, while doubled slashes, "." parts and a trailing slash
// disappear, so different spellings of a path end in one key. The ".." paths, the "~" path and the
// empty string give an error, not a corrected path.
TEST(AgentPaths, AModelPathIsAKeyThatCannotLeaveTheTree) {
  struct Case {
    const char* in;
    const char* want;  // null: refused
  } cases[] = {
      {"/notes.md", "/notes.md"},
      {"notes.md", "/notes.md"},
      {"/a//b/", "/a/b"},
      {"/./a/./b", "/a/b"},
      {"/", "/"},
      {"/memories/x", "/memories/x"},
      {"/../etc/passwd", nullptr},
      {"/a/../../b", nullptr},
      {"..", nullptr},
      {"~/.tavik/settings.json", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = normalizeAgentPath(c.in);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_FALSE(got.ok());
    }
  }
  // The explicit length of 4 keeps the zero byte inside the string; built from the literal alone
  // it would end at "/a" and test an ordinary path.
  EXPECT_FALSE(normalizeAgentPath(std::string("/a\0b", 4)).ok());
}

TEST(HybridBackend, MemoriesAndCacheAreOneProcessWideFileOtherPathsStayInTheirThread) {
  auto store = std::make_shared<MemoryStore>();
  FileMap threadA, threadB;
  // Both backends get the same store but separate maps, which is what sets shared files apart from
  // a thread's own. They are handed a raw pointer, so `store` has to stay alive while they are
  // used.
  auto a = createHybridBackend({&threadA, store.get()});
  auto b = createHybridBackend({&threadB, store.get()});

  EXPECT_EQ(writeFileText(*a, "/memories/prefs.md", "likes BTC"), "Updated file /memories/prefs.md");
  EXPECT_EQ(writeFileText(*a, "/draft.md", "only A"), "Updated file /draft.md");
  EXPECT_TRUE(threadA.count("/draft.md"));
  EXPECT_FALSE(threadA.count("/memories/prefs.md")) << "routed files never reach the thread's state";
  // The key in the store has lost the /memories prefix, which is why /cache/prefs.md reaches the
  // same entry below.
  ASSERT_TRUE(store->get(kFileNamespace, "/prefs.md"));

  // Another thread reads the memory under either prefix, but not A's own file.
  EXPECT_EQ(readFileText(*b, "/cache/prefs.md", 0, 100), "     1\tlikes BTC");
  EXPECT_EQ(readFileText(*b, "/memories/prefs.md", 0, 100), "     1\tlikes BTC");
  EXPECT_EQ(readFileText(*b, "/draft.md", 0, 100), "Error: File '/draft.md' not found");
  EXPECT_EQ(editFileText(*b, "/cache/prefs.md", "BTC", "SOL", false),
            "Successfully replaced 1 instance(s) of the string in '/cache/prefs.md'");
  EXPECT_EQ(readFileText(*a, "/memories/prefs.md", 0, 100), "     1\tlikes SOL");

  // The whole tree shows the memories once, under /memories/.
  EXPECT_EQ(lsText(*a, "/"), "/draft.md (6 bytes)\n/memories/ (directory)");
  // Nine bytes is "likes SOL", the text after the edit, and the listing carries the prefix that
  // was asked for instead of /memories/.
  EXPECT_EQ(lsText(*b, "/cache"), "/cache/prefs.md (9 bytes)");
  EXPECT_EQ(lsText(*b, "/nothing"), "No files found in /nothing");
}

TEST(FileTools, ReadWriteEditAnswerAsTheModelExpects) {
  FileMap files;
  auto fs = createHybridBackend({&files, nullptr});
  std::string lines;
  // The break goes before each line but the first, so there is no trailing newline and the file
  // counts exactly 150 lines.
  for (int i = 1; i <= 150; ++i) lines += (i > 1 ? "\n" : "") + ("line " + std::to_string(i));
  ASSERT_EQ(writeFileText(*fs, "/big.txt", lines), "Updated file /big.txt");
  EXPECT_EQ(writeFileText(*fs, "/big.txt", "again"),
            "Cannot write to /big.txt because it already exists. Read and then make an edit, or write to a new path.");

  std::string first = readFileText(*fs, "/big.txt", 0, 100);
  EXPECT_TRUE(first.starts_with("     1\tline 1\n     2\tline 2\n"));
  EXPECT_TRUE(first.ends_with("   100\tline 100"));
  EXPECT_EQ(readFileText(*fs, "/big.txt", 148, 100), "   149\tline 149\n   150\tline 150");
  // For 150 lines, 150 is the smallest offset out of range.
  EXPECT_EQ(readFileText(*fs, "/big.txt", 150, 10), "Error: Line offset 150 exceeds file length (150 lines)");

  writeFileText(*fs, "/empty.txt", "");
  EXPECT_EQ(readFileText(*fs, "/empty.txt", 0, 100), "System reminder: File exists but has empty contents");

  // A line over 10,000 characters goes on in numbered continuation lines.
  writeFileText(*fs, "/long.txt", std::string(25'000, 'x'));
  std::string longRead = readFileText(*fs, "/long.txt", 0, 100);
  EXPECT_NE(longRead.find("\n   1.1\t"), std::string::npos);
  EXPECT_NE(longRead.find("\n   1.2\t"), std::string::npos);
  EXPECT_EQ(longRead.find("1.3"), std::string::npos);

  writeFileText(*fs, "/plan.md", "buy BTC\nsell ETH\nbuy SOL");
  EXPECT_EQ(editFileText(*fs, "/plan.md", "buy", "hold", false),
            "Error: String 'buy' appears 2 times in file. Use replace_all=true to replace all instances, or provide a "
            "more specific string with surrounding context.");
  EXPECT_EQ(editFileText(*fs, "/plan.md", "short", "x", false), "Error: String not found in file: 'short'");
  EXPECT_EQ(editFileText(*fs, "/plan.md", "buy", "hold", true),
            "Successfully replaced 2 instance(s) of the string in '/plan.md'");
  // The search text spans a line break: lines two and three are now "sell ETH" and "hold SOL", and
  // dropping the break with "hold" joins them into "sell ETH SOL".
  EXPECT_EQ(editFileText(*fs, "/plan.md", "ETH\nhold", "ETH", false),
            "Successfully replaced 1 instance(s) of the string in '/plan.md'");
  EXPECT_EQ(fileText(files["/plan.md"]), "hold BTC\nsell ETH SOL");
  EXPECT_EQ(editFileText(*fs, "/missing.md", "a", "b", false), "Error: File '/missing.md' not found");
}

TEST(FileTools, GlobAndGrepSearchBelowAFolder) {
  FileMap files;
  auto fs = createHybridBackend({&files, nullptr});
  writeFileText(*fs, "/notes/a.md", "BTC breakout\nnothing");
  writeFileText(*fs, "/notes/deep/b.md", "watch BTC");
  writeFileText(*fs, "/notes/c.txt", "BTC in text");
  writeFileText(*fs, "/top.md", "no coin");

  struct Case {
    const char* pattern;
    const char* path;
    const char* want;
  } globs[] = {
      {"*.md", "/", "/top.md"},
      {"**/*.md", "/", "/notes/a.md\n/notes/deep/b.md\n/top.md"},
      {"**/*.md", "/notes", "/notes/a.md\n/notes/deep/b.md"},
      {"/notes/?.txt", "/", "/notes/c.txt"},
      {"[ab].md", "/notes", "/notes/a.md"},
      {"*.csv", "/", "No files found matching pattern '*.csv'"},
  };
  // A relative pattern is matched below the given folder, so "[ab].md" under /notes finds a.md but
  // not deep/b.md.
  for (const auto& c : globs) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(globText(*fs, c.pattern, c.path), c.want);
  }
  EXPECT_EQ(grepText(*fs, "BTC", "/notes", ""),
            "/notes/a.md:\n  1: BTC breakout\n/notes/c.txt:\n  1: BTC in text\n/notes/deep/b.md:\n  1: watch BTC");
  // As a grep filter "*.md" also lets deep/b.md through, unlike in globText above, where the same
  // pattern stays in one folder.
  EXPECT_EQ(grepText(*fs, "BTC", "/", "*.md"), "/notes/a.md:\n  1: BTC breakout\n/notes/deep/b.md:\n  1: watch BTC");
  EXPECT_EQ(grepText(*fs, "b.*", "/", ""), "No matches found for pattern 'b.*'") << "the pattern is literal text";
}

TEST(WriteTodos, ReplacesTheListAndAnswersWithItAsJson) {
  auto state = std::make_shared<AgentState>();
  // The earlier entry is there so that appending to the list would fail the last expectation.
  state->todos = {{"old", "pending"}};
  LoopTool tool = writeTodosTool(state);
  json args = json::parse(
      R"({"todos":[{"content":"Check BTC price","status":"in_progress"},{"content":"Report","status":"pending"}]})");
  auto out = support::run_for(tool.call(args, RunContext{}, "c1"));
  ASSERT_TRUE(out && out->ok());
  EXPECT_EQ(
      **out,
      R"(Updated todo list to [{"content":"Check BTC price","status":"in_progress"},{"content":"Report","status":"pending"}])");
  EXPECT_EQ(state->todos, (std::vector<Todo>{{"Check BTC price", "in_progress"}, {"Report", "pending"}}));
}

TEST(NumberedLines, CutsOrSplitsByCharactersNeverInsideOne) {
  std::string euro = "€€€€";  // 4 characters, 12 bytes
  // The limit counts characters, not bytes: 2 keeps six bytes here, and without splitting the rest
  // of the line is dropped.
  EXPECT_EQ(numberedLines({euro}, 7, 2, false), "     7\t€€");
  EXPECT_EQ(numberedLines({euro}, 1, 3, true), "     1\t€€€\n   1.1\t€");
}

}  // namespace
