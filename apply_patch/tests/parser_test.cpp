#include "parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace apply_patch {
namespace {

// One line per patch, for tables:
//   add PATH "contents" ; delete PATH ; update PATH->MOVE [@@ ctx | -expected | +replacement | eof]
std::string escaped(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string dump(const UpdateChunk& chunk) {
  std::string out = chunk.context ? "[@@ " + escaped(*chunk.context) : "[@@";
  for (const auto& line : chunk.expected_lines) out += " | -" + escaped(line);
  for (const auto& line : chunk.replacement_lines) out += " | +" + escaped(line);
  if (chunk.at_end_of_file) out += " | eof";
  return out + "]";
}

std::string dump(const ParsedPatch& patch) {
  std::string out;
  for (const Hunk& hunk : patch.hunks) {
    if (!out.empty()) out += " ; ";
    if (const auto* add = std::get_if<AddHunk>(&hunk)) {
      out += "add " + add->path + " \"" + escaped(add->contents) + "\"";
    } else if (const auto* remove = std::get_if<DeleteHunk>(&hunk)) {
      out += "delete " + remove->path;
    } else {
      const auto& update = std::get<UpdateHunk>(hunk);
      out += "update " + update.path;
      if (update.move_to) out += "->" + escaped(*update.move_to);
      for (const auto& chunk : update.chunks) out += " " + dump(chunk);
    }
  }
  return out;
}

std::string parsed(std::string_view text) {
  const auto result = parse_patch(text);
  return result ? dump(*result) : "error: " + result.error();
}

TEST(Parser, ParsesTheExamplePatchIntoItsHunks) {
  const std::string example =
      "*** Begin Patch\n"
      "*** Environment ID: build-7\n"
      "*** Add File: docs/notes.txt\n"
      "+first line\n"
      "+second line\n"
      "*** Delete File: old/obsolete.txt\n"
      "*** Update File: src/app.conf\n"
      "*** Move to: conf/app.conf\n"
      "@@ [server]\n"
      " host = localhost\n"
      "-port = 80\n"
      "+port = 81\n"
      "@@\n"
      "-debug = true\n"
      "+debug = false\n"
      "*** End of File\n"
      "*** End Patch\n";
  EXPECT_EQ(parsed(example),
            "add docs/notes.txt \"first line\\nsecond line\\n\" ; "
            "delete old/obsolete.txt ; "
            "update src/app.conf->conf/app.conf "
            "[@@ [server] | -host = localhost | -port = 80 | +host = localhost | +port = 81] "
            "[@@ | -debug = true | +debug = false | eof]");
}

// Wraps hunk lines between the markers.
std::string patch(std::string_view body) { return "*** Begin Patch\n" + std::string(body) + "*** End Patch"; }

TEST(Parser, ReportsTheFirstFaultMet) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"", "The first line of the patch must be '*** Begin Patch'"},
      {"*** Begin Patch", "The first line of the patch must be '*** Begin Patch'"},
      {"*** Begin Patch\n", "The first line of the patch must be '*** Begin Patch'"},
      {"*** begin patch\n*** End Patch", "The first line of the patch must be '*** Begin Patch'"},
      // Both markers wrong: the first one is reported.
      {"Begin\n*** Add File: a\nEnd", "The first line of the patch must be '*** Begin Patch'"},
      {"*** Begin Patch\n*** Add File: a\n+x", "The last line of the patch must be '*** End Patch'"},
      {"*** Begin Patch\n*** Add File: a\n*** End Patch extra", "The last line of the patch must be '*** End Patch'"},
      {patch("*** Environment ID: \n"), "apply_patch environment_id cannot be empty"},
      {patch("  *** Environment ID: \u3000 \t\n*** Add File: a\n"), "apply_patch environment_id cannot be empty"},
      {patch(""), "patch contains no hunks"},
      {patch("*** Environment ID: build-7\n"), "patch contains no hunks"},
      {patch("*** Environment ID:\n"), "'*** Environment ID:' is not a valid hunk header"},
      {patch("*** Add File: a\n*** Environment ID: e\n"), "'*** Environment ID: e' is not a valid hunk header"},
      {patch("*** Add File:\n"), "'*** Add File:' is not a valid hunk header"},
      {patch("*** Add File:   \n"), "'*** Add File:' is not a valid hunk header"},
      {patch("*** Remove File: a\n"), "'*** Remove File: a' is not a valid hunk header"},
      // Empty lines stand at a hunk position after add and delete hunks.
      {patch("*** Add File: a\n+x\n\n*** Delete File: b\n"), "'' is not a valid hunk header"},
      {patch("*** Delete File: a\n   \n"), "'' is not a valid hunk header"},
      {patch("*** Delete File: a\n-old\n"), "'-old' is not a valid hunk header"},
      {patch("*** Add File: a\nx\n"), "'x' is not a valid hunk header"},
      // "*** End Patch" before the last line ends its hunk and is no header.
      {patch("*** Delete File: a\n*** End Patch\n*** Delete File: b\n"),
       "'*** End Patch' is not a valid hunk header"},
      {patch("*** Update File: a.txt\n"), "Update file hunk for path 'a.txt' is empty"},
      {patch("*** Update File: a.txt\n\n  \n*** Delete File: b\n"), "Update file hunk for path 'a.txt' is empty"},
      // An indented move line, or one after an empty line, is no move line
      // and ends the hunk.
      {patch("*** Update File: a.txt\n *** Move to: b.txt\n@@\n-x\n"), "Update file hunk for path 'a.txt' is empty"},
      {patch("*** Update File: a.txt\n\n*** Move to: b.txt\n@@\n-x\n"), "Update file hunk for path 'a.txt' is empty"},
      {patch("*** Update File: a\n@@\n-x\nplain\n"),
       "Expected update hunk to start with a @@ context marker, got: 'plain'"},
      {patch("*** Update File: a\n@@\n-x\n\tindented \n"),
       "Expected update hunk to start with a @@ context marker, got: '\tindented '"},
      {patch("*** Update File: a\n@@\n"), "Update hunk does not contain any lines"},
      {patch("*** Update File: a\n@@ ctx\n"), "Update hunk does not contain any lines"},
      {patch("*** Update File: a\n@@\n*** End of File\n"), "Update hunk does not contain any lines"},
      {patch("*** Update File: a\n@@\n@@\n-x\n"), "Unexpected line found in update hunk: '@@'"},
      {patch("*** Update File: a\nplain\n"), "Unexpected line found in update hunk: 'plain'"},
      {patch("*** Update File: a\n\t+x\n"), "Unexpected line found in update hunk: '\t+x'"},
      // "@@" glued to text is no header.
      {patch("*** Update File: a\n@@x\n-y\n"), "Unexpected line found in update hunk: '@@x'"},
      // The end-of-file marker followed by a space is an unexpected line.
      {patch("*** Update File: a\n@@\n*** End of File \n"), "Unexpected line found in update hunk: '*** End of File '"},
  };
  for (const Case& c : cases) EXPECT_EQ(parsed(c.text), "error: " + c.error) << "patch:\n" << c.text;
}

TEST(Parser, ReadsTheEdgesOfTheLanguage) {
  struct Case {
    std::string text;
    std::string dump;
  };
  const Case cases[] = {
      // Blank lines and white space around the whole patch and its markers.
      {"\n\n \u00a0 *** Begin Patch \t\n*** Delete File: a\n   *** End Patch\u3000\n\n", "delete a"},
      {patch("*** Add File: a\n"), "add a \"\""},
      {patch("*** Add File: a\n+\n+\n"), "add a \"\\n\\n\""},
      {patch("*** Add File:  lead\n+x\n"), "add  lead \"x\\n\""},
      {patch("  *** Delete File: a b \n"), "delete a b"},
      {patch("*** Update File: a\n*** Move to: \n@@\n-x\n"), "update a-> [@@ | -x]"},
      {patch("*** Update File: a\n*** Move to: b \n@@\n-x\n"), "update a->b  [@@ | -x]"},
      // A first chunk may go without a header; a bare context line of one
      // space is an empty line in both lists.
      {patch("*** Update File: a\n x\n \n-y\n+z\n"), "update a [@@ | -x | - | -y | +x | + | +z]"},
      // "@@ " with nothing after it has an empty, present context.
      {patch("*** Update File: a\n@@ \n-x\n"), "update a [@@  | -x]"},
      {patch("*** Update File: a\n@@ -1,2 +1,2 @@\n-x\n"), "update a [@@ -1,2 +1,2 @@ | -x]"},
      // Blank lines at a chunk's start are skipped; at its end they belong to it.
      {patch("*** Update File: a\n\n \t\n@@\n-x\n\n\n*** Delete File: b\n"),
       "update a [@@ | -x | - | - | + | +] ; delete b"},
      // Chunks end at the next header, at "*** " lines and at the end-of-file
      // marker; chunks may follow the marker.
      {patch("*** Update File: a\n@@ one\n-x\n@@ two\n+y\n*** End of File\n@@\n-z\n*** Add File: b\n+c\n"),
       "update a [@@ one | -x] [@@ two | +y | eof] [@@ | -z] ; add b \"c\\n\""},
      // An indented end-of-file marker is a context line.
      {patch("*** Update File: a\n@@\n *** End of File\n"), "update a [@@ | -*** End of File | +*** End of File]"},
      // A "\r" not directly before "\n" stays in its line.
      {patch("*** Update File: a\n@@\n-x\r\r\n+y\rz\n"), "update a [@@ | -x\\r | +y\\rz]"},
      // The move line may be the patch's last line but one.
      {patch("*** Update File: a\n*** Move to: b\n x\n"), "update a->b [@@ | -x | +x]"},
  };
  for (const Case& c : cases) EXPECT_EQ(parsed(c.text), c.dump) << "patch:\n" << c.text;
}

TEST(Parser, ReadsCrLfLineEndsLikeLineFeeds) {
  const std::string patches[] = {
      patch("*** Add File: a\n+x\n+\n*** Delete File: b\n"),
      patch("*** Update File: a\n*** Move to: b\n@@ ctx\n x\n-y\n+z\n\n*** End of File\n@@\n+w\n"),
      patch("*** Update File: a\n@@\n-x\n@@\n"),  // an error must match too
  };
  for (const std::string& lf : patches) {
    std::string crlf;
    for (char c : lf) {
      if (c == '\n') crlf += '\r';
      crlf += c;
    }
    EXPECT_EQ(parse_patch(crlf), parse_patch(lf)) << "patch:\n" << lf;
  }
}

TEST(Parser, KeepsLargeBodiesWhole) {
  std::string body = "*** Add File: big.txt\n";
  std::string contents;
  for (int i = 0; i < 100'000; ++i) {
    const std::string line = "line " + std::to_string(i);
    body += "+" + line + "\n";
    contents += line + "\n";
  }
  const auto result = parse_patch(patch(body));
  ASSERT_TRUE(result.has_value()) << result.error();
  ASSERT_EQ(result->hunks.size(), 1u);
  EXPECT_EQ(std::get<AddHunk>(result->hunks[0]).contents, contents);
}

}  // namespace
}  // namespace apply_patch
