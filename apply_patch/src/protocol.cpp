/*
 * Turns one JSON request holding a patch into file changes and one line of JSON that tells what
 * happened. serve() drives it: take_request() checks the request and decodes the patch in place,
 * execute() parses, locks, plans and commits, fold_commit() turns the commit's report into a
 * Response, and to_json() writes it out. Beside this path runs a FallbackAnswer, whose lines are
 * built ahead of need and which is told of each stage reached, so that running out of memory late
 * still leaves an answer that fits. version_json() stands apart and uses only fixed values.
 */
#include "protocol.hpp"

#include <unistd.h>

#include <cerrno>
#include <new>
#include <optional>
#include <stdexcept>
#include <utility>
#include <variant>
#include <vector>

#include "file_ops.hpp"
#include "json.hpp"
#include "parser.hpp"

namespace apply_patch {

std::string_view word(OperationKind kind) {
  switch (kind) {
    case OperationKind::Add: return "add";
    case OperationKind::Update: return "update";
    case OperationKind::Move: return "move";
    case OperationKind::Delete: return "delete";
  }
  return "add";  // not reached: the switch covers every kind
}

std::string_view word(OperationState state) {
  switch (state) {
    case OperationState::Applied: return "applied";
    case OperationState::NotApplied: return "not_applied";
    case OperationState::Unknown: return "unknown";
  }
  // A state without a case reads as unknown, which claims neither that the change was made nor
  // that it was not.
  return "unknown";
}

std::string_view word(FailureKind kind) {
  switch (kind) {
    case FailureKind::Parse: return "parse";
    case FailureKind::Context: return "context";
    case FailureKind::Execution: return "execution";
  }
  return "parse";
}

namespace {

// Where the encoded text of the patch lies in the input: between its quotes.
struct Span {
  std::size_t begin = 0;
  // The offset of the closing quote, one past the last encoded byte; an empty patch has begin
  // equal to end.
  std::size_t end = 0;
};

// Passes the patch text at the next byte, which must be a string; anything
// else is named in the error.
std::expected<Span, std::string> read_patch_value(json::Reader& reader) {
  const auto next = reader.peek();
  // Throughout these readers, fault_at_next reports a byte that was only peeked at, or the end of
  // input, and fault_at_last something already consumed. Keep the pairing when moving an
  // advance().
  if (!next) return std::unexpected(reader.fault_at_next("EOF while parsing a value"));
  if (*next == '"') {
    reader.advance();
    const std::size_t begin = reader.position();
    // The string is only passed over here, not decoded, because the rest of the request may still
    // be refused. In {"patch":"ab"} begin is 10; after the closing quote the position is 13, so
    // end is 12 and the span is 2 bytes long.
    if (auto skipped = reader.skip_string(); !skipped) return std::unexpected(std::move(skipped.error()));
    return Span{begin, reader.position() - 1};
  }
  auto found = reader.name_value();
  if (!found) return std::unexpected(std::move(found.error()));
  return std::unexpected(reader.fault_at_last("invalid type: " + *found + ", expected a string"));
}

// The object form. Every key is judged as soon as it has been read, before
// its value is looked at, so that an unexpected key is never skipped over.
std::expected<Span, std::string> read_object(json::Reader& reader) {
  // Empty until the one allowed field has been read. It serves both to find a missing field at the
  // closing brace and to find a duplicate.
  std::optional<Span> patch;
  for (bool first = true;; first = false) {
    auto next = reader.peek();
    if (!next) return std::unexpected(reader.fault_at_next("EOF while parsing an object"));
    // Reached on the first pass for {} and later directly after a value. A brace after a comma
    // does not get here, since the comma branch below looks at the next byte itself.
    if (*next == '}') {
      reader.advance();
      if (!patch) return std::unexpected(reader.fault_at_last("missing field `patch`"));
      return *patch;
    }
    if (!first) {
      if (*next != ',') return std::unexpected(reader.fault_at_next("expected `,` or `}`"));
      reader.advance();
      next = reader.peek();
      if (!next) return std::unexpected(reader.fault_at_next("EOF while parsing a value"));
      // {"patch":"x",} is refused here; without this test the brace would be reported as a key
      // that is not a string.
      if (*next == '}') return std::unexpected(reader.fault_at_next("trailing comma"));
    }
    if (*next != '"') return std::unexpected(reader.fault_at_next("key must be a string"));
    reader.advance();
    auto key = reader.read_string();
    if (!key) return std::unexpected(std::move(key.error()));
    if (*key != "patch") {
      return std::unexpected(reader.fault_at_last("unknown field `" + *key + "`, expected `patch`"));
    }
    // A second patch is an error even if its value is the same; neither the first nor the last one
    // wins.
    if (patch) return std::unexpected(reader.fault_at_last("duplicate field `patch`"));
    const auto colon = reader.peek();
    if (!colon) return std::unexpected(reader.fault_at_next("EOF while parsing an object"));
    if (*colon != ':') return std::unexpected(reader.fault_at_next("expected `:`"));
    reader.advance();
    auto value = read_patch_value(reader);
    if (!value) return std::unexpected(std::move(value.error()));
    patch = *value;
  }
}

// The positional form: an array holding exactly the patch text.
std::expected<Span, std::string> read_array(json::Reader& reader) {
  auto next = reader.peek();
  if (!next) return std::unexpected(reader.fault_at_next("EOF while parsing a list"));
  if (*next == ']') {
    reader.advance();
    return std::unexpected(reader.fault_at_last("invalid length 0, expected struct Request with 1 element"));
  }
  auto patch = read_patch_value(reader);
  if (!patch) return patch;
  next = reader.peek();
  if (!next) return std::unexpected(reader.fault_at_next("EOF while parsing a list"));
  if (*next == ']') {
    reader.advance();
    return patch;
  }
  // Any comma after the patch leads to an error; the look ahead only picks the message. ["x",] has
  // a trailing comma, ["x","y"] trailing characters.
  if (*next == ',') {
    reader.advance();
    const auto after = reader.peek();
    if (after && *after == ']') return std::unexpected(reader.fault_at_next("trailing comma"));
  }
  return std::unexpected(reader.fault_at_next("trailing characters"));
}

// Writes the members without the braces around them, so that to_json can add a state to the same
// object. An absent from_path is left out, not written as null.
void append_descriptor_members(std::string& out, OperationKind kind, const std::string& path,
                               const std::optional<std::string>& from_path) {
  out += "\"kind\":";
  json::append_string(out, word(kind));
  out += ",\"path\":";
  json::append_string(out, path);
  if (from_path) {
    out += ",\"from_path\":";
    json::append_string(out, *from_path);
  }
}

void append_key(std::string& out, std::string_view key) {
  json::append_string(out, key);
  out.push_back(':');
}

// Writes no comma: each caller puts the separators between members itself.
void append_string_member(std::string& out, std::string_view key, std::string_view value) {
  append_key(out, key);
  json::append_string(out, value);
}

void append_string_list(std::string& out, const std::vector<std::string>& items) {
  out.push_back('[');
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(',');
    json::append_string(out, items[i]);
  }
  out.push_back(']');
}

}  // namespace

// Takes the input by value because it is overwritten: the result is the same buffer, cut down to
// the decoded patch. Both forms, {"patch":"..."} and ["..."], give a span of the encoded text, and
// from there on they are treated alike.
std::expected<Request, std::string> take_request(std::string input) {
  json::Reader reader(input);
  const auto next = reader.peek();
  if (!next) return std::unexpected(reader.fault_at_next("EOF while parsing a value"));
  std::expected<Span, std::string> patch;
  if (*next == '{') {
    reader.advance();
    patch = read_object(reader);
  } else if (*next == '[') {
    reader.advance();
    patch = read_array(reader);
  } else {
    auto found = reader.name_value();
    if (!found) return std::unexpected(std::move(found.error()));
    return std::unexpected(reader.fault_at_last("invalid type: " + *found + ", expected struct Request"));
  }
  if (!patch) return std::unexpected(std::move(patch.error()));
  // This must come before the decoding below, which writes over the bytes the reader looks at.
  if (reader.peek()) return std::unexpected(reader.fault_at_next("trailing characters"));
  // The whole request is sound: decode the patch to the front of the input,
  // which then holds it, so that a large patch costs no second buffer.
  const std::string_view raw = std::string_view(input).substr(patch->begin, patch->end - patch->begin);
  input.resize(json::decode_string(raw, input.data()));
  return Request{std::move(input)};
}

// The copy is needed because take_request decodes over its argument.
std::expected<Request, std::string> read_request(std::string_view input) { return take_request(std::string(input)); }

// Sets only the kind and the message; everything else stays as a new Response has it, so no
// planned or applied path is listed.
Response failure_response(FailureKind kind, std::string error) {
  Response response;
  response.failure_kind = kind;
  response.error = std::move(error);
  return response;
}

OperationDescriptor describe_change(const PlannedChange& change) {
  return OperationDescriptor{change.kind, change.path, change.from_path};
}

Response fold_commit(std::vector<std::string> planned_paths, std::vector<OperationDescriptor> planned_operations,
                     CommitReport report) {
  Response response;
  // Success is judged by the missing error alone, not by the states of the operations. With states
  // applied, applied, not_applied and an error, ok is false, applied_paths has two entries and
  // failure_kind is execution.
  response.ok = !report.error.has_value();
  // A report never calls a complete success partial; keep the response's
  // invariant ("partial" only with an execution failure) even if one did.
  response.partial = report.error.has_value() && report.partial;
  response.planned_paths = std::move(planned_paths);
  response.planned_operations = std::move(planned_operations);
  response.operation_states.reserve(report.operations.size());
  for (CommitOperation& operation : report.operations) {
    PlannedChange& change = operation.change;
    // The path is copied here before the next statement moves it away; the two must stay in this
    // order.
    if (operation.state == OperationState::Applied) response.applied_paths.push_back(change.path);
    response.operation_states.push_back(
        OperationStateReport{change.kind, std::move(change.path), std::move(change.from_path), operation.state});
  }
  if (report.error) {
    response.failure_kind = FailureKind::Execution;
    response.error = std::move(*report.error);
  }
  return response;
}

// For callers with no use for a prepared answer: the stages are still recorded, in an object
// dropped on return.
Response execute(const std::filesystem::path& base, Request request) {
  FallbackAnswer fallback;
  return execute(base, std::move(request), fallback);
}

Response execute(const std::filesystem::path& base, Request request, FallbackAnswer& fallback) {
  // The lines of the updates stay ranges of the patch text until commit is
  // done with them.
  const std::string patch = std::move(request.patch);
  std::expected<ParsedPatch, std::string> parsed;
  try {
    parsed = parse_patch(patch);
  } catch (const std::bad_alloc&) {
    return failure_response(FailureKind::Parse, std::string(kOutOfMemoryParsing));
  } catch (const std::length_error&) {
    return failure_response(FailureKind::Parse, std::string(kOutOfMemoryParsing));
  }
  if (!parsed) return failure_response(FailureKind::Parse, std::move(parsed.error()));
  // Called only once the patch has parsed. From here until the commit, running out of memory is a
  // context failure and no longer a parse failure.
  fallback.planning();

  // Runs of the tool that change the same files take turns, from before
  // the first file is read until the last change is on disk.
  std::optional<file_ops::DirectoryLocks> locks;
  std::optional<Plan> planned;
  // These two lists are filled in the try block but live outside it, because the commit takes the
  // plan itself and the answer still has to name what was planned.
  std::vector<std::string> planned_paths;
  std::vector<OperationDescriptor> planned_operations;
  try {
    std::vector<std::string> touched;
    touched.reserve(parsed->hunks.size());
    for (const Hunk& hunk : parsed->hunks) {
      // Both ends of a move are collected: an update of a.txt moved to b/c.txt adds a.txt and
      // b/c.txt. This must happen before plan() is given the parsed hunks. Each hunk type needs a
      // path member for the visit to compile.
      std::visit([&](const auto& h) { touched.push_back(h.path); }, hunk);
      if (const auto* update = std::get_if<UpdateHunk>(&hunk); update && update->move_to) {
        touched.push_back(*update->move_to);
      }
    }
    locks.emplace(file_ops::lock_directories(base, touched));
    // Swapping with an empty vector gives the memory back at once; clear() would keep the
    // capacity.
    std::vector<std::string>().swap(touched);

    auto result = plan(base, std::move(*parsed));
    if (!result) return failure_response(FailureKind::Context, std::move(result.error()));
    planned.emplace(std::move(*result));

    // What was planned is recorded before anything is written.
    planned_paths.reserve(planned->changes.size());
    planned_operations.reserve(planned->changes.size());
    for (const PlannedChange& change : planned->changes) {
      planned_paths.push_back(change.path);
      planned_operations.push_back(describe_change(change));
    }
    // The last step that may fail without harm: it allocates the answer for a commit cut short,
    // and if that throws, the handlers below can still report that nothing was written.
    fallback.committing(planned_paths, planned_operations);
  } catch (const std::bad_alloc&) {
    // Nothing on disk has changed yet.
    return failure_response(FailureKind::Context, std::string(kOutOfMemoryPlanning));
  } catch (const std::length_error&) {
    return failure_response(FailureKind::Context, std::string(kOutOfMemoryPlanning));
  }
  RealFileOps ops;
  // Stands outside the try block because files may have changed once it starts, so an exception
  // must not become a context failure. It passes to the caller; in serve() it leads to the line
  // that committing() prepared.
  CommitReport report = commit(base, std::move(*planned), ops);
  planned.reset();  // the file texts are no longer needed
  return fold_commit(std::move(planned_paths), std::move(planned_operations), std::move(report));
}

// Gives one object without a newline, which the callers here add. The members come in a fixed
// order; failure_kind and error are written last, and only when they are set.
std::string to_json(const Response& response) {
  std::string out = "{";
  append_string_member(out, "protocol", response.protocol);
  out.push_back(',');
  append_string_member(out, "runtime_version", response.runtime_version);
  out.push_back(',');
  append_string_member(out, "upstream_revision", response.upstream_revision);
  out.push_back(',');
  append_string_member(out, "brenvik_extraction_revision", response.brenvik_extraction_revision);
  out += response.ok ? ",\"ok\":true" : ",\"ok\":false";
  out += response.partial ? ",\"partial\":true" : ",\"partial\":false";
  out.push_back(',');
  append_key(out, "planned_paths");
  append_string_list(out, response.planned_paths);
  out.push_back(',');
  append_key(out, "applied_paths");
  append_string_list(out, response.applied_paths);
  out += ",\"planned_operations\":[";
  for (std::size_t i = 0; i < response.planned_operations.size(); ++i) {
    const OperationDescriptor& d = response.planned_operations[i];
    out += i ? ",{" : "{";
    append_descriptor_members(out, d.kind, d.path, d.from_path);
    out.push_back('}');
  }
  out += "],\"operation_states\":[";
  for (std::size_t i = 0; i < response.operation_states.size(); ++i) {
    const OperationStateReport& s = response.operation_states[i];
    out += i ? ",{" : "{";
    append_descriptor_members(out, s.kind, s.path, s.from_path);
    out.push_back(',');
    append_string_member(out, "state", word(s.state));
    out.push_back('}');
  }
  out.push_back(']');
  if (response.failure_kind) {
    out.push_back(',');
    append_string_member(out, "failure_kind", word(*response.failure_kind));
  }
  if (response.error) {
    out.push_back(',');
    append_string_member(out, "error", *response.error);
  }
  out.push_back('}');
  return out;
}

// Both lines are finished here, newline included, because there may be no memory to build them
// when they are needed. If this itself runs out of memory, serve() stops before it has read the
// request.
FallbackAnswer::FallbackAnswer()
    : parse_(to_json(failure_response(FailureKind::Parse, std::string(kOutOfMemoryAnswering))) + "\n"),
      context_(to_json(failure_response(FailureKind::Context, std::string(kOutOfMemoryAnswering))) + "\n") {}

// Builds the answer for a commit that ends without a report. How far it got cannot be known then,
// so every operation is given as unknown and no path is named as applied.
void FallbackAnswer::committing(const std::vector<std::string>& planned_paths,
                                const std::vector<OperationDescriptor>& planned_operations) {
  Response unknown;
  unknown.partial = true;
  unknown.planned_paths = planned_paths;
  unknown.planned_operations = planned_operations;
  unknown.operation_states.reserve(planned_operations.size());
  for (const OperationDescriptor& d : planned_operations) {
    unknown.operation_states.push_back({d.kind, d.path, d.from_path, OperationState::Unknown});
  }
  unknown.failure_kind = FailureKind::Execution;
  unknown.error = std::string(kOutOfMemoryAnsweringCommit);
  commit_ = to_json(unknown);
  commit_.push_back('\n');
  // Switched only when the new line is complete: if anything above throws, the line of the earlier
  // stage stays current.
  current_ = &commit_;
}

// Returns 0 once everything is written, or the errno of the failed write. A write may take only
// part of the data: if 4 of 10 bytes go out, the loop goes on with the other 6. An interrupted
// call is repeated.
int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

// Status 0 means the patch was applied, 1 that the answer tells of a failure, and 2 that no
// complete answer was delivered, with the fault and an error code saying why. After an output
// fault part of the line may already have been written.
Served serve(const std::filesystem::path& base, std::string input, int out_fd) {
  std::optional<FallbackAnswer> fallback;
  std::string line;
  int status = 1;
  try {
    fallback.emplace();
  } catch (const std::bad_alloc&) {
    // Not even the smallest answer can be made: nothing has happened yet.
    return Served{2, Served::Fault::OutOfMemory, ENOMEM};
  }
  try {
    Response response;
    std::expected<Request, std::string> request;
    try {
      request = take_request(std::move(input));
    } catch (const std::bad_alloc&) {
      // A default-constructed expected holds a value, so without this assignment the empty request
      // would be executed below. The failure_kind set on the next line keeps the invalid JSON
      // message from replacing this one.
      request = std::unexpected(std::string());
      response = failure_response(FailureKind::Parse, std::string(kOutOfMemoryReadingRequest));
    }
    if (!request && !response.failure_kind) {
      response = failure_response(FailureKind::Parse, "invalid request JSON: " + request.error());
    }
    if (request) {
      // The working directory must be known (messages show absolute
      // paths), but the work is done relative to it.
      if (base.empty()) {
        std::error_code error;
        (void)std::filesystem::current_path(error);
        // Nothing is written to out_fd in this case; the caller learns of it only through the
        // returned fault.
        if (error) return Served{2, Served::Fault::WorkingDirectory, error.value()};
      }
      response = execute(base, std::move(*request), *fallback);
    }
    line = to_json(response);
    line.push_back('\n');
    status = response.ok ? 0 : 1;
  } catch (const std::bad_alloc&) {
    // The line may be complete but for its newline when memory runs out, so it is dropped whole.
    // Since to_json always begins with a brace, an empty line can only mean that no answer was
    // made.
    line.clear();
  } catch (const std::length_error&) {
    line.clear();
  }
  // An answer that could not be made is the fallback of the stage reached.
  const std::string_view answer = line.empty() ? fallback->line() : std::string_view(line);
  if (line.empty()) status = 1;
  if (const int error = write_all(out_fd, answer); error != 0) return Served{2, Served::Fault::Output, error};
  return Served{status, Served::Fault::None, 0};
}

// The keys are ordered by hand and each comma is written out, so a new member needs its sorted
// place and its own separator. "protocol" comes before "provenance" because "t" sorts before "v".
// No newline is added.
std::string version_json() {
  // Written in ascending byte order of the keys at both levels.
  std::string out = "{";
  append_string_member(out, "brenvik_extraction_revision", stamps::kExtractionRevision);
  out.push_back(',');
  append_string_member(out, "protocol", kProtocol);
  out += ",\"provenance\":{";
  append_string_member(out, "format", kProvenanceFormat);
  out.push_back(',');
  append_string_member(out, "license_sha256", stamps::kLicenseSha256);
  out.push_back(',');
  append_string_member(out, "notice_sha256", stamps::kNoticeSha256);
  out.push_back(',');
  append_string_member(out, "upstream_revision", stamps::kUpstreamRevision);
  out += "},";
  append_string_member(out, "runtime_version", kRuntimeVersion);
  out.push_back(',');
  append_string_member(out, "upstream_revision", stamps::kUpstreamRevision);
  out.push_back('}');
  return out;
}

}  // namespace apply_patch
