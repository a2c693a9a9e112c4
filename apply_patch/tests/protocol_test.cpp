// Responses, the version record and execute: key order, escaping, and how
// the stages' results are folded into one response.
#include "protocol.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "build_stamps.hpp"
#include "json.hpp"
#include "temp_dir_test.hpp"

namespace apply_patch {
namespace {

// The four identity members every response starts with.
std::string identity() {
  // The object is left open after the last value, with no comma or brace, so callers go on with
  // ",\"ok\":...". The values come from the build stamps, so the expected text follows them when
  // they change.
  return std::string("{\"protocol\":\"brenvik.apply_patch/v1\",\"runtime_version\":\"") + stamps::kRuntimeVersion +
         "\",\"upstream_revision\":\"" +
         stamps::kUpstreamRevision + "\",\"brenvik_extraction_revision\":\"" + stamps::kExtractionRevision + "\"";
}

// Has no comma at either end; the caller supplies both.
const std::string kEmptyLists =
    R"("planned_paths":[],"applied_paths":[],"planned_operations":[],"operation_states":[])";

// The length is checked too, because the character search alone would accept an empty or shortened
// stamp.
bool is_lower_hex(std::string_view s, std::size_t length) {
  return s.size() == length && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// These words are written into the response JSON, so changing one changes what a reader of the
// responses sees. A new enum value needs a line here, as nothing in the test enumerates the types.
TEST(Vocabulary, EveryValueHasItsWord) {
  EXPECT_EQ(word(OperationKind::Add), "add");
  EXPECT_EQ(word(OperationKind::Update), "update");
  EXPECT_EQ(word(OperationKind::Move), "move");
  EXPECT_EQ(word(OperationKind::Delete), "delete");
  EXPECT_EQ(word(OperationState::Applied), "applied");
  EXPECT_EQ(word(OperationState::NotApplied), "not_applied");
  EXPECT_EQ(word(OperationState::Unknown), "unknown");
  EXPECT_EQ(word(FailureKind::Parse), "parse");
  EXPECT_EQ(word(FailureKind::Context), "context");
  EXPECT_EQ(word(FailureKind::Execution), "execution");
}

// Comparing the whole text is what checks the key order: at the top level "protocol" comes before
// "provenance" because t sorts before v. A new key has to go at its sorted place, not at the end.
TEST(VersionRecord, HasSortedKeysAtBothLevelsAndWellFormedStamps) {
  // The runtime version is the project's version: three dot-separated numbers.
  const std::string version = stamps::kRuntimeVersion;
  EXPECT_EQ(version.find_first_not_of("0123456789."), std::string::npos) << version;
  EXPECT_EQ(std::count(version.begin(), version.end(), '.'), 2) << version;
  EXPECT_TRUE(is_lower_hex(stamps::kUpstreamRevision, 40)) << stamps::kUpstreamRevision;
  EXPECT_TRUE(is_lower_hex(stamps::kExtractionRevision, 64)) << stamps::kExtractionRevision;
  EXPECT_TRUE(is_lower_hex(stamps::kLicenseSha256, 64)) << stamps::kLicenseSha256;
  EXPECT_TRUE(is_lower_hex(stamps::kNoticeSha256, 64)) << stamps::kNoticeSha256;
  // The same revision is expected twice, once inside the provenance object and once at the top
  // level.
  const std::string upstream = stamps::kUpstreamRevision;
  EXPECT_EQ(version_json(),
            std::string("{\"brenvik_extraction_revision\":\"") + stamps::kExtractionRevision +
                "\",\"protocol\":\"brenvik.apply_patch/v1\",\"provenance\":{"
                "\"format\":\"brenvik.apply_patch.provenance/v1\",\"license_sha256\":\"" +
                stamps::kLicenseSha256 + "\",\"notice_sha256\":\"" + stamps::kNoticeSha256 +
                "\",\"upstream_revision\":\"" + upstream + "\"},\"runtime_version\":\"" + stamps::kRuntimeVersion +
                "\",\"upstream_revision\":\"" +
                upstream + "\"}");
  // Its identity values are those of every response.
  const std::string response = to_json(failure_response(FailureKind::Parse, "x"));
  // Only the start is compared, because the members after the identity differ from one response to
  // the next.
  EXPECT_TRUE(response.starts_with(identity())) << response;
}

// The four lists are written even when they are empty, and the failure members come after them, so
// the set of list keys does not depend on the outcome.
TEST(ResponseJson, FailureHasEmptyListsAndEndsWithKindAndError) {
  EXPECT_EQ(to_json(failure_response(FailureKind::Context, "missing file for update: a.txt")),
            identity() + ",\"ok\":false,\"partial\":false," + kEmptyLists +
                ",\"failure_kind\":\"context\",\"error\":\"missing file for update: a.txt\"}");
}

TEST(ResponseJson, EscapesPathsAndErrorsAndStaysOneLine) {
  // ok and applied_paths are left at their defaults, which the expected line shows as false and an
  // empty list.
  Response response;
  // Mixes characters that need an escape (quote, backslash, tab, newline) with two that do not:
  // the accented letter and the line separator U+2028.
  const std::string path = "dir/\"quoted\" \\ tab\there\nline \u00e9\u2028";
  response.planned_paths = {path};
  response.planned_operations = {{OperationKind::Move, path, "old\r\x01\x1f\x7f"}};
  // Repeats the planned operation with a state added, so the same strings go through the escaping
  // in both lists.
  response.operation_states = {{OperationKind::Move, path, "old\r\x01\x1f\x7f", OperationState::Unknown}};
  response.partial = true;
  response.failure_kind = FailureKind::Execution;
  response.error = "x\b\fy";
  // The expected text is spelled out by hand rather than made with the JSON writer, so a mistake
  // in the writer cannot cancel itself out.
  const std::string escaped = "\"dir/\\\"quoted\\\" \\\\ tab\\there\\nline \u00e9\u2028\"";
  const std::string from = "\"old\\r\\u0001\\u001f\x7f\"";
  const std::string line = to_json(response);
  EXPECT_EQ(line, identity() + ",\"ok\":false,\"partial\":true,\"planned_paths\":[" + escaped +
                      "],\"applied_paths\":[],\"planned_operations\":[{\"kind\":\"move\",\"path\":" + escaped +
                      ",\"from_path\":" + from + "}],\"operation_states\":[{\"kind\":\"move\",\"path\":" + escaped +
                      ",\"from_path\":" + from + ",\"state\":\"unknown\"}],\"failure_kind\":\"execution\",\"error\":"
                      "\"x\\b\\fy\"}");
  // The path holds a real newline, so this fails if it is copied through instead of being written
  // as a backslash and an n.
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_TRUE(json::validate(line).has_value());
}

// Builds the smallest change of a kind: a delete carries no new contents, every other kind carries
// "x\n". Only moves in these tests pass a from path.
PlannedChange change(OperationKind kind, std::string path, std::optional<std::string> from = std::nullopt) {
  return PlannedChange{std::move(path), std::move(from), kind == OperationKind::Delete ? std::nullopt
                                                                                       : std::optional<std::string>("x\n"),
                       kind, std::nullopt};
}

// For a move, path is the destination and from_path the source; for a delete there is no
// from_path.
TEST(DescribeChange, GivesFromPathForMovesOnly) {
  EXPECT_EQ(describe_change(change(OperationKind::Move, "new.txt", "old.txt")),
            (OperationDescriptor{OperationKind::Move, "new.txt", "old.txt"}));
  EXPECT_EQ(describe_change(change(OperationKind::Delete, "gone.txt")),
            (OperationDescriptor{OperationKind::Delete, "gone.txt", std::nullopt}));
}

// Folds a hand-made commit report of three changes (add a, move b <- old_b,
// delete c) with the given states and error.
Response fold(std::vector<OperationState> states, std::optional<std::string> error, bool partial) {
  // The order matters: states[i] belongs to changes[i], and kPlanned, kOperations and states_json
  // spell out the same three changes in the same order. A change here means changing all of them.
  const std::vector<PlannedChange> changes = {change(OperationKind::Add, "a"),
                                              change(OperationKind::Move, "b", "old_b"),
                                              change(OperationKind::Delete, "c")};
  std::vector<std::string> paths;
  std::vector<OperationDescriptor> descriptors;
  // The operations start empty and are filled in the loop below; error and partial are taken as
  // the caller gives them, so a test must pass a combination that fits its states.
  CommitReport report{{}, std::move(error), partial};
  // states is indexed without a check, so callers must give three states.
  for (std::size_t i = 0; i < changes.size(); ++i) {
    paths.push_back(changes[i].path);
    descriptors.push_back(describe_change(changes[i]));
    report.operations.push_back({changes[i], states[i]});
  }
  // The three arguments are moved from, so nothing may read them after this call.
  return fold_commit(std::move(paths), std::move(descriptors), std::move(report));
}

// Ends with a comma, unlike kOperations and states_json, so it can be followed directly by the
// applied paths.
const std::string kPlanned =
    R"("planned_paths":["a","b","c"],)";
const std::string kOperations =
    R"("planned_operations":[{"kind":"add","path":"a"},{"kind":"move","path":"b","from_path":"old_b"},{"kind":"delete","path":"c"}])";

// Gives the states of add a, move b and delete c in that order. There is no comma at either end;
// the caller adds what joins it to its neighbours.
std::string states_json(std::string_view a, std::string_view b, std::string_view c) {
  return std::string(R"("operation_states":[{"kind":"add","path":"a","state":")") + std::string(a) +
         R"("},{"kind":"move","path":"b","from_path":"old_b","state":")" + std::string(b) +
         R"("},{"kind":"delete","path":"c","state":")" + std::string(c) + "\"}]";
}

// The closing brace follows the states directly, which shows that failure_kind and error are left
// out on success rather than written as null.
TEST(FoldCommit, FullSuccessListsEveryPathAsAppliedWithoutFailureKeys) {
  const auto applied = OperationState::Applied;
  EXPECT_EQ(to_json(fold({applied, applied, applied}, std::nullopt, false)),
            identity() + ",\"ok\":true,\"partial\":false," + kPlanned + R"("applied_paths":["a","b","c"],)" +
                kOperations + "," + states_json("applied", "applied", "applied") + "}");
}

// The planned lists still name all three changes; only applied_paths shrinks, to the one change
// that went through.
TEST(FoldCommit, SecondChangeFailingLeavesTheFirstAppliedAndIsPartial) {
  const auto response = fold({OperationState::Applied, OperationState::NotApplied, OperationState::NotApplied},
                             "b: No such file or directory (os error 2)", true);
  // The last raw string uses the delimiter x because the error text contains a parenthesis
  // followed by a quote, which would end a plain raw string early.
  EXPECT_EQ(to_json(response), identity() + ",\"ok\":false,\"partial\":true," + kPlanned +
                                   R"("applied_paths":["a"],)" + kOperations + "," +
                                   states_json("applied", "not_applied", "not_applied") +
                                   R"x(,"failure_kind":"execution","error":"b: No such file or directory (os error 2)"})x");
}

// All three paths stay in planned_paths, so the response still tells what was attempted. The
// failure kind is not passed in: fold_commit sets it to Execution when the report carries an
// error.
TEST(FoldCommit, FirstChangeFailingAppliesNothingAndIsNotPartial) {
  const auto response = fold({OperationState::NotApplied, OperationState::NotApplied, OperationState::NotApplied},
                             "a: Is a directory (os error 21)", false);
  EXPECT_FALSE(response.ok);
  EXPECT_FALSE(response.partial);
  EXPECT_TRUE(response.applied_paths.empty());
  EXPECT_EQ(response.planned_paths.size(), 3u);
  EXPECT_EQ(response.failure_kind, FailureKind::Execution);
}

// Only the state Applied puts a path into applied_paths. With the states applied, unknown and not
// applied, the list is just a, while the move keeps its unknown state in operation_states.
TEST(FoldCommit, UnknownMoveIsPartialButNotApplied) {
  const auto response = fold({OperationState::Applied, OperationState::Unknown, OperationState::NotApplied},
                             "move failed", true);
  EXPECT_TRUE(response.partial);
  EXPECT_EQ(response.applied_paths, std::vector<std::string>{"a"});
  EXPECT_EQ(response.operation_states[1].state, OperationState::Unknown);
}

// A real directory to run execute in.
class ExecuteTest : public testing::TempDirTest {
 protected:
  // Runs the whole path from patch text to response against the test's directory, so paths in the
  // patch are relative to root().
  Response apply(std::string patch) { return execute(root(), Request{std::move(patch)}); }
};

// One patch holds all four kinds, so the lists can be checked for order as well as content. The
// added file lies in a directory that does not exist beforehand, which execute has to create.
TEST_F(ExecuteTest, AppliesEveryKindAndReportsEachAsApplied) {
  write_file("keep.txt", "one\ntwo\n");
  write_file("old.txt", "alpha\n");
  write_file("gone.txt", "bye\n");
  const auto response = apply(
      "*** Begin Patch\n*** Add File: new/added.txt\n+hello\n*** Update File: keep.txt\n@@\n one\n-two\n+2\n"
      "*** Update File: old.txt\n*** Move to: moved.txt\n@@\n-alpha\n+beta\n*** Delete File: gone.txt\n*** End Patch\n");
  EXPECT_TRUE(response.ok) << to_json(response);
  EXPECT_FALSE(response.partial);
  EXPECT_FALSE(response.failure_kind.has_value());
  EXPECT_FALSE(response.error.has_value());
  // The order is that of the hunks in the patch. An update with a move line is listed under its
  // destination, moved.txt, and not under old.txt.
  const std::vector<std::string> paths = {"new/added.txt", "keep.txt", "moved.txt", "gone.txt"};
  EXPECT_EQ(response.planned_paths, paths);
  EXPECT_EQ(response.applied_paths, paths);
  // Stops the test on a wrong size, because the lines below index the list.
  ASSERT_EQ(response.planned_operations.size(), 4u);
  EXPECT_EQ(response.planned_operations[2], (OperationDescriptor{OperationKind::Move, "moved.txt", "old.txt"}));
  EXPECT_EQ(response.planned_operations[3].kind, OperationKind::Delete);
  for (const auto& state : response.operation_states) EXPECT_EQ(state.state, OperationState::Applied);
  // The response alone does not prove the work was done, so the files are read back from disk.
  EXPECT_EQ(read_file("new/added.txt"), "hello\n");
  EXPECT_EQ(read_file("keep.txt"), "one\n2\n");
  EXPECT_EQ(read_file("moved.txt"), "beta\n");
  EXPECT_FALSE(exists("old.txt"));
  EXPECT_FALSE(exists("gone.txt"));
}

// The first hunk is valid and the second is not, so applying hunks one at a time would already
// have changed a.txt when the missing file is found. The lists are empty too: a rejected plan
// reports nothing as planned, not even the valid update.
TEST_F(ExecuteTest, PlannerRejectionTouchesNothingAndReportsContext) {
  write_file("a.txt", "a\n");
  const auto response = apply(
      "*** Begin Patch\n*** Update File: a.txt\n@@\n-a\n+b\n*** Delete File: missing.txt\n*** End Patch");
  EXPECT_EQ(to_json(response), identity() + ",\"ok\":false,\"partial\":false," + kEmptyLists +
                                   ",\"failure_kind\":\"context\",\"error\":\"missing file for delete: missing.txt\"}");
  // The patch would have turned this into "b\n".
  EXPECT_EQ(read_file("a.txt"), "a\n");
}

// A parse failure has the same shape as a context failure, and only the kind and the text tell
// them apart. The error carries no prefix of its own.
TEST_F(ExecuteTest, ParserRejectionPassesTheParsersTextUnchanged) {
  const auto response = apply("*** Begin Patch\n*** End Patch");
  EXPECT_EQ(to_json(response), identity() + ",\"ok\":false,\"partial\":false," + kEmptyLists +
                                   ",\"failure_kind\":\"parse\",\"error\":\"patch contains no hunks\"}");
}

}  // namespace
}  // namespace apply_patch
