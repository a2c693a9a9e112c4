// seek_sequence and plan/commit on large inputs.
//
//   build/.../bench/apply_patch/apply_patch_bench
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine.hpp"
#include "seek_sequence.hpp"

namespace apply_patch {
namespace {

constexpr std::size_t kLines = 200000;

std::vector<std::string> code_like_lines(std::size_t count) {
  std::vector<std::string> lines;
  lines.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    lines.push_back("    value_" + std::to_string(i % 977) + " = compute(\"key\", " + std::to_string(i) + ")  # note");
  }
  return lines;
}

// A 200,000-line file; the pattern's lines carry ASCII quotes and a hyphen
// where the file, near its end, has curly quotes and an en dash, so only the
// typographic pass finds it, after three passes over the whole file.
void BM_SeekTypographicNearEnd(benchmark::State& state) {
  std::vector<std::string> storage = code_like_lines(kLines);
  const std::size_t at = kLines - 50;
  storage[at] = "    message = \u201Cdone \u2013 ok\u201D";
  storage[at + 1] = "    return message";
  const std::vector<std::string_view> lines(storage.begin(), storage.end());
  const std::vector<std::string_view> pattern = {"message = \"done - ok\"", "return message"};
  for (auto _ : state) {
    const auto found = seek_sequence(lines, pattern, 0, false);
    if (found != at) state.SkipWithError("pattern not found where expected");
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kLines));
}
BENCHMARK(BM_SeekTypographicNearEnd)->Unit(benchmark::kMillisecond);

// Pass 1 hits right at the start: the cost must not grow with the file.
void BM_SeekExactNearStart(benchmark::State& state) {
  const std::vector<std::string> storage = code_like_lines(kLines);
  const std::vector<std::string_view> lines(storage.begin(), storage.end());
  const std::vector<std::string_view> pattern = {lines[10], lines[11], lines[12]};
  for (auto _ : state) benchmark::DoNotOptimize(seek_sequence(lines, pattern, 5, false));
}
BENCHMARK(BM_SeekExactNearStart);

// 100,000 identical lines and a 41-line pattern that matches only under
// typographic normalisation 100 lines from the end.
void BM_SeekWorstCase(benchmark::State& state) {
  std::vector<std::string> storage(100000, "    x = x + 1  # same line");
  std::vector<std::string> pattern_storage(41, "x = x + 1  # same line");
  const std::size_t at = storage.size() - 100;
  storage[at + 20] = "    x = \u201Cx\u201D";
  pattern_storage[20] = "x = \"x\"";
  const std::vector<std::string_view> lines(storage.begin(), storage.end());
  const std::vector<std::string_view> pattern(pattern_storage.begin(), pattern_storage.end());
  for (auto _ : state) {
    const auto found = seek_sequence(lines, pattern, 0, false);
    if (found != at) state.SkipWithError("pattern not found where expected");
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_SeekWorstCase)->Unit(benchmark::kMillisecond);

// plan and commit of one 200,000-line file with 500 chunks, in /dev/shm
// (tmpfs) when it exists: reading, locating, rebuilding and writing.
void BM_PlanAndCommit200kLines500Chunks(benchmark::State& state) {
  const std::filesystem::path parent = std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
  std::string dir_template = (parent / "apply-patch-bench-XXXXXX").string();
  if (::mkdtemp(dir_template.data()) == nullptr) {
    state.SkipWithError("no temporary directory");
    return;
  }
  const std::filesystem::path base = dir_template;
  const std::vector<std::string> lines = code_like_lines(kLines);
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  ParsedPatch patch;
  UpdateHunk hunk{"big.py", std::nullopt, {}};
  std::vector<std::string> changed;  // the new lines, which the chunks view
  changed.reserve(500);
  for (std::size_t c = 0; c < 500; ++c) {
    const std::size_t at = 200 + c * 399;
    UpdateChunk chunk;
    // The chunk's lines lie in one body text written as a patch has it, as
    // a parsed chunk's do.
    changed.push_back(" " + lines[at - 1] + "\n-" + lines[at] + "\n+    changed_" + std::to_string(c) +
                      " = True\n " + lines[at + 1] + "\n");
    const std::string_view body = changed.back();
    const std::size_t a = lines[at - 1].size() + 2;
    const std::size_t b = a + lines[at].size() + 2;
    const std::size_t n = body.size() - lines[at + 1].size() - 2;
    chunk.expected_lines = LineList(body);
    chunk.expected_lines.push_back(body.substr(1, a - 2));
    chunk.expected_lines.push_back(body.substr(a + 1, b - a - 2));
    chunk.expected_lines.push_back(body.substr(n + 1, lines[at + 1].size()));
    chunk.replacement_lines = ReplacementLines(body, 3, false);
    hunk.chunks.push_back(std::move(chunk));
  }
  patch.hunks.push_back(std::move(hunk));
  for (auto _ : state) {
    state.PauseTiming();
    std::ofstream(base / "big.py", std::ios::binary | std::ios::trunc) << text;
    ParsedPatch copy = patch;
    state.ResumeTiming();
    auto planned = plan(base, std::move(copy));
    if (!planned) {
      state.SkipWithError(planned.error().c_str());
      break;
    }
    RealFileOps ops;
    const CommitReport report = commit(base, std::move(*planned), ops);
    if (report.error) {
      state.SkipWithError(report.error->c_str());
      break;
    }
  }
  std::filesystem::remove_all(base);
}
BENCHMARK(BM_PlanAndCommit200kLines500Chunks)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace apply_patch
