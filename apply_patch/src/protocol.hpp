// The request/response protocol of brenvik-apply-patch.
//
// A run reads one Request (a JSON object {"patch": "..."} or the positional
// form ["..."]) and answers with one Response, written as one compact JSON
// line. execute() drives the three stages, parse_patch, plan and commit, and
// folds whatever they return into the Response; it never fails, every failure
// of a stage becomes a Response with "ok" false. version_json() is the record
// printed for "--version-json".
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "build_stamps.hpp"
#include "engine.hpp"

namespace apply_patch {

inline constexpr std::string_view kProtocol = "brenvik.apply_patch/v1";
inline constexpr std::string_view kRuntimeVersion = stamps::kRuntimeVersion;
inline constexpr std::string_view kProvenanceFormat = "brenvik.apply_patch.provenance/v1";

// The stage at which a run failed.
enum class FailureKind { Parse, Context, Execution };

// The JSON words of the three vocabularies.
std::string_view word(OperationKind kind);
std::string_view word(OperationState state);
std::string_view word(FailureKind kind);

struct Request {
  std::string patch;  // the patch text, exactly as sent
};

// Reads a request from the whole standard input, which must be valid UTF-8.
// On failure returns the fault as "<description> at line L column C", for
// example "unknown field `x`, expected `patch` at line 1 column 4".
std::expected<Request, std::string> read_request(std::string_view input);
// The same, keeping the memory of input for the patch text.
std::expected<Request, std::string> take_request(std::string input);

// One planned change as the response reports it.
struct OperationDescriptor {
  OperationKind kind = OperationKind::Add;
  std::string path;                      // for a move, the destination
  std::optional<std::string> from_path;  // the source of a move; absent otherwise
  bool operator==(const OperationDescriptor&) const = default;
};

// One change with its outcome.
struct OperationStateReport {
  OperationKind kind = OperationKind::Add;
  std::string path;
  std::optional<std::string> from_path;
  OperationState state = OperationState::NotApplied;
  bool operator==(const OperationStateReport&) const = default;
};

struct Response {
  std::string_view protocol = kProtocol;
  std::string_view runtime_version = kRuntimeVersion;
  std::string_view upstream_revision = stamps::kUpstreamRevision;
  std::string_view brenvik_extraction_revision = stamps::kExtractionRevision;
  bool ok = false;
  bool partial = false;  // a commit failed after leaving a change applied or unknown
  std::vector<std::string> planned_paths;
  std::vector<std::string> applied_paths;
  std::vector<OperationDescriptor> planned_operations;
  std::vector<OperationStateReport> operation_states;
  std::optional<FailureKind> failure_kind;  // present exactly when ok is false
  std::optional<std::string> error;         // likewise
};

// The response of a run that failed before anything on disk was touched:
// "ok" false, "partial" false, empty lists, the given kind and text.
Response failure_response(FailureKind kind, std::string error);

// The descriptor of one planned change.
OperationDescriptor describe_change(const PlannedChange& change);

// Builds the response of a run that reached commit, from what was planned and
// the commit's report.
Response fold_commit(std::vector<std::string> planned_paths, std::vector<OperationDescriptor> planned_operations,
                     CommitReport report);

// Parses, plans and commits the request's patch under base: an absolute
// directory, or empty for the working directory (paths then stay relative,
// which spares the system a walk from the root in every call; messages still
// show absolute paths). Consumes the request. Never fails.
Response execute(const std::filesystem::path& base, Request request);
// The same, moving fallback (see below) on from stage to stage.
class FallbackAnswer;
Response execute(const std::filesystem::path& base, Request request, FallbackAnswer& fallback);

// The response as one line of compact JSON, without a line feed.
std::string to_json(const Response& response);

// The answers a run can still give when memory runs out so late that its
// own answer cannot be made: lines (with their line feed) made while memory
// was at hand, one for the stage the run has reached. Before commit,
// nothing has been touched, and the answer is the stage's failure. Once
// commit has begun, what it did can no longer be told: the answer lists
// every planned change with the state "unknown", and says why.
class FallbackAnswer {
 public:
  // Makes the answers of the parse and context stages; throws
  // std::bad_alloc when that cannot be done.
  FallbackAnswer();
  // The run has parsed its patch: a failure now is one of planning.
  void planning() { current_ = &context_; }
  // Called before commit, with what was planned; throws std::bad_alloc
  // when that answer cannot be made, and then leaves the stage as it was.
  void committing(const std::vector<std::string>& planned_paths,
                  const std::vector<OperationDescriptor>& planned_operations);
  std::string_view line() const { return *current_; }

 private:
  std::string parse_;
  std::string context_;
  std::string commit_;
  const std::string* current_ = &parse_;
};

// The error texts of running out of memory in each stage, and of the
// fallback answers.
inline constexpr std::string_view kOutOfMemoryReadingRequest = "out of memory while reading the request";
inline constexpr std::string_view kOutOfMemoryParsing = "out of memory while parsing the patch";
inline constexpr std::string_view kOutOfMemoryPlanning = "out of memory while planning";
inline constexpr std::string_view kOutOfMemoryAnswering = "out of memory while writing the answer";
inline constexpr std::string_view kOutOfMemoryAnsweringCommit =
    "out of memory while writing the answer; what commit did to each change is unknown";

// Writes all of data to fd, retrying after interruptions and short writes;
// allocates nothing. Returns 0 or the errno of the failure.
int write_all(int fd, std::string_view data);

// How serve() ended.
struct Served {
  enum class Fault { None, WorkingDirectory, Output, OutOfMemory };
  int status = 0;             // 0 when every change was applied, 1 when the answer's "ok" is false, 2 on a fault
  Fault fault = Fault::None;  // for status 2: nothing was answered; see error
  int error = 0;              // the errno of the fault
};

// Serves one request: input is the whole of standard input (valid UTF-8).
// Reads the request, determines the working directory when base is empty,
// runs execute() and writes the answer line to out_fd. Never throws: memory
// running out anywhere gives the failure answer of the stage it ran out in,
// or, when not even that can be made, the fallback answer of that stage.
Served serve(const std::filesystem::path& base, std::string input, int out_fd);

// The version record as one line of compact JSON, without a line feed; its
// keys are in ascending byte order at both levels.
std::string version_json();

}  // namespace apply_patch
