// libFuzzer target for the front end of brenvik-apply-patch: every input is
// read as a request (as main reads standard input) and as a patch text.
//
// Beyond "no crash, no sanitizer report", it checks what must hold for every
// input:
// - a request fault names a position inside the input;
// - a well-formed JSON text is rejected as a request only for what it says
//   (an unknown or repeated key, a wrong type or length), never for syntax;
// - an accepted request reads back the same when its patch is written out
//   again in either form;
// - every response is one line of valid JSON;
// - a parsed patch keeps its invariants and parses again to the same hunks
//   when written out again.
// It never calls plan or commit: nothing here touches the file system.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "json.hpp"
#include "parser.hpp"
#include "protocol.hpp"
#include "text.hpp"

using namespace apply_patch;

namespace {

[[noreturn]] void fail(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "invariant broken: %.*s\n%.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

void expect(bool condition, std::string_view what, std::string_view detail) {
  if (!condition) fail(what, detail);
}

void check_response(const Response& response) {
  const std::string line = to_json(response);
  expect(line.find('\n') == std::string::npos, "response is one line", line);
  auto valid = json::validate(line);
  expect(valid.has_value(), "response is valid JSON", line + "\n" + (valid ? "" : valid.error()));
  expect(line.starts_with("{\"protocol\":\"brenvik.apply_patch/v1\""), "response starts with the protocol", line);
}

// "<description> at line L column C": L and C must point into the input.
void check_position(const std::string& error, std::string_view input) {
  const std::size_t at = error.rfind(" at line ");
  expect(at != std::string::npos && at > 0, "fault has a position", error);
  const std::size_t column_at = error.find(" column ", at);
  expect(column_at != std::string::npos, "fault has a column", error);
  const std::size_t line = std::stoul(error.substr(at + 9, column_at - at - 9));
  const std::size_t column = std::stoul(error.substr(column_at + 8));
  std::size_t lines = 1;
  std::size_t start = 0;  // first byte of line `line`
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '\n') {
      if (lines == line) break;
      ++lines;
      start = i + 1;
    }
  }
  expect(line >= 1 && line == lines, "fault line lies inside the input", error);
  const std::size_t end = std::min(input.find('\n', start), input.size());
  // A line feed belongs to the line it ends, so the column may name it.
  const std::size_t limit = end - start + (end < input.size() ? 1 : 0);
  expect(column <= limit, "fault column lies inside its line", error);
  if (column == 0) expect(end == input.size() && end == start, "column 0 only for an empty last line", error);
}

bool is_semantic_fault(std::string_view error) {
  for (std::string_view prefix : {"unknown field `", "duplicate field `patch`", "missing field `patch`",
                                  "invalid type: ", "invalid length 0", "trailing characters"}) {
    if (error.starts_with(prefix)) return true;
  }
  return false;
}

// Writes a parsed patch out again. "\r\n" ends every line so that a "\r" at
// the end of a parsed line survives the second parse.
std::string render(const ParsedPatch& patch) {
  std::string out = "*** Begin Patch\r\n";
  for (const Hunk& hunk : patch.hunks) {
    if (const auto* add = std::get_if<AddHunk>(&hunk)) {
      out += "*** Add File: " + add->path + "\r\n";
      std::size_t start = 0;
      for (std::size_t end; (end = add->contents.find('\n', start)) != std::string::npos; start = end + 1) {
        out += "+" + add->contents.substr(start, end - start) + "\r\n";
      }
    } else if (const auto* remove = std::get_if<DeleteHunk>(&hunk)) {
      out += "*** Delete File: " + remove->path + "\r\n";
    } else {
      const auto& update = std::get<UpdateHunk>(hunk);
      out += "*** Update File: " + update.path + "\r\n";
      if (update.move_to) out += "*** Move to: " + *update.move_to + "\r\n";
      for (const UpdateChunk& chunk : update.chunks) {
        out += chunk.context ? "@@ " + *chunk.context + "\r\n" : "@@\r\n";
        for (const auto& line : chunk.expected_lines) out.append("-").append(line).append("\r\n");
        for (const auto& line : chunk.replacement_lines) out.append("+").append(line).append("\r\n");
        if (chunk.at_end_of_file) out += "*** End of File\r\n";
      }
    }
  }
  return out + "*** End Patch";
}

void check_parsed(const ParsedPatch& patch, std::string_view input) {
  expect(!patch.hunks.empty(), "a parsed patch has hunks", input);
  const std::string again = render(patch);
  auto reparsed = parse_patch(again);
  expect(reparsed.has_value(), "a written-out patch parses", again + "\n" + (reparsed ? "" : reparsed.error()));
  expect(*reparsed == patch, "a written-out patch parses to the same hunks", again);
  // Responses are only ever built from UTF-8 text, as main guarantees.
  if (!text::is_valid_utf8(input)) return;

  Response response;  // a response that lists every path, as after a failed commit
  for (const Hunk& hunk : patch.hunks) {
    std::visit([&](const auto& h) {
      expect(!h.path.empty() && text::trim_end(h.path) == h.path, "path is not empty and ends in no space", h.path);
      response.planned_paths.push_back(h.path);
      response.planned_operations.push_back({OperationKind::Update, h.path, std::nullopt});
    }, hunk);
    if (const auto* add = std::get_if<AddHunk>(&hunk)) {
      expect(add->contents.empty() || add->contents.back() == '\n', "add contents end in a line feed", add->contents);
    }
    if (const auto* update = std::get_if<UpdateHunk>(&hunk)) {
      expect(!update->chunks.empty(), "an update has chunks", update->path);
      for (const UpdateChunk& chunk : update->chunks) {
        expect(!chunk.expected_lines.empty() || !chunk.replacement_lines.empty(), "a chunk has lines", update->path);
      }
      if (update->move_to) {
        response.operation_states.push_back(
            {OperationKind::Move, *update->move_to, update->path, OperationState::Unknown});
      }
    }
  }
  response.error = "commit failed";
  response.failure_kind = FailureKind::Execution;
  check_response(response);
}

void check_request(std::string_view input) {
  auto request = read_request(input);
  auto syntax = json::validate(input);
  if (!request) {
    check_position(request.error(), input);
    if (syntax) expect(is_semantic_fault(request.error()), "well-formed JSON fails only for its meaning", request.error());
    check_response(failure_response(FailureKind::Parse, "invalid request JSON: " + request.error()));
    return;
  }
  expect(syntax.has_value(), "an accepted request is well-formed JSON", syntax ? "" : syntax.error());
  std::string object = "{\"patch\":";
  json::append_string(object, request->patch);
  object += "}";
  auto back = read_request(object);
  expect(back && back->patch == request->patch, "the object form reads back", object);
  std::string array = "[";
  json::append_string(array, request->patch);
  array += "]";
  back = read_request(array);
  expect(back && back->patch == request->patch, "the array form reads back", array);

  auto parsed = parse_patch(request->patch);
  if (parsed) {
    check_parsed(*parsed, request->patch);
  } else {
    check_response(failure_response(FailureKind::Parse, parsed.error()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto parsed = parse_patch(input);
  if (parsed) {
    check_parsed(*parsed, input);
  } else {
    expect(!parsed.error().empty(), "a parse failure has a message", input);
  }
  // The reader gets what main gives it: text that is valid UTF-8.
  if (text::is_valid_utf8(input)) check_request(input);
  return 0;
}
