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

// The response as one line of compact JSON, without a line feed.
std::string to_json(const Response& response);

// The version record as one line of compact JSON, without a line feed; its
// keys are in ascending byte order at both levels.
std::string version_json();

}  // namespace apply_patch
