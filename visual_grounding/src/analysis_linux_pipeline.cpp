// The pipeline: how a prepared page is read, pass by pass.
//
// First the sparse reading: the engine's sparse-text mode returns one line
// per contiguous run of text, the way a UI is laid out. A page with many
// lines is read in horizontal bands cut at blank rows between lines, which
// keeps the cost of a screen full of text in proportion to its text. Then
// the recovery passes, in the order of textPasses(), each handed the lines
// so far: what the sparse reading missed or read poorly. A pass can be
// switched off by name, so that the stage benchmark can show what each one
// adds; the program runs them all.
#include <algorithm>
#include <chrono>

#include "analysis_linux_text.hpp"

namespace grounding::linux_backend {
namespace {

// A page with more than kWholePageLines runs of rows between blank gaps is
// read in bands of at most kBandLines runs: the engine's layout analysis of
// a block, and its walk over the words of a block after each line is read,
// grow faster than the block's number of lines (a 4K screen of text read at
// once cost 20 times a 1080p one; bands of 40 runs still spent a sixth of a
// 1080p page's time walking words, bands of 10 a twentieth). Pages with
// fewer lines are read whole, since the layout analysis of a band can differ
// from that of the page (an icon beside a label joins the label's line). A
// cut needs a few blank rows (no pixel below the blank level, well clear of
// the engine's own threshold) so the lines either side keep a margin.
constexpr int kWholePageLines = 40;
constexpr int kBandLines = 10;
constexpr int kMinimumBandGap = 3;
constexpr int kBlankLevel = 192;

}  // namespace

std::vector<cv::Range> textBands(const cv::Mat& grey, int wholeLines, int lines, int minimumGap, int blankLevel) {
  std::vector<cv::Range> bands;
  if (grey.rows == 0) return bands;
  // The middle and length of every run of blank rows long enough to cut in.
  std::vector<std::pair<int, int>> gaps;
  int runStart = -1;
  for (int y = 0; y <= grey.rows; ++y) {
    bool blank = false;
    if (y < grey.rows) blank = darkestIn(grey, cv::Rect(0, y, grey.cols, 1)) >= blankLevel;
    if (blank && runStart < 0) runStart = y;
    if (!blank && runStart >= 0) {
      if (y - runStart >= minimumGap) gaps.emplace_back(runStart + (y - runStart) / 2, y - runStart);
      runStart = -1;
    }
  }
  // A page of few runs is read whole. Otherwise each band ends at the
  // widest of the gaps that close its (lines / 2)th to its lines-th run of
  // rows (the lowest of equals).
  const std::size_t most = static_cast<std::size_t>(std::max(1, lines));
  const std::size_t least = std::max<std::size_t>(1, most / 2);
  int top = 0;
  std::size_t next = 0;
  while (gaps.size() > static_cast<std::size_t>(std::max(0, wholeLines)) && gaps.size() - next > most) {
    std::size_t cut = next + least - 1;
    for (std::size_t k = cut; k < next + most; ++k) {
      if (gaps[k].second >= gaps[cut].second) cut = k;
    }
    bands.emplace_back(top, gaps[cut].first);
    top = gaps[cut].first;
    next = cut + 1;
  }
  bands.emplace_back(top, grey.rows);
  return bands;
}

const std::vector<TextPass>& textPasses() {
  static const std::vector<TextPass> passes{
      {"row-joins", joinRowPieces},
      {"pale-rows", rereadPaleRows},
      {"leftover-marks", readLeftoverMarks},
      {"faint-marks", readFaintMarks},
  };
  return passes;
}

const std::vector<std::string_view>& passNames() {
  static const std::vector<std::string_view> names{"row-joins", "pale-rows", "leftover-marks", "badges",
                                                         "faint-marks"};
  return names;
}

bool PassSelection::runs(std::string_view name) const {
  return std::find(off.begin(), off.end(), name) == off.end();
}

std::optional<std::vector<PixelTextLine>> readPage(TextReader& reader, const PageImages& page,
                                                   const PassSelection& passes, const PassObserver& observer) {
  std::vector<PixelTextLine> lines;
  if (page.prepared.empty()) return lines;
  for (const cv::Range& band : textBands(page.prepared, kWholePageLines, kBandLines, kMinimumBandGap, kBlankLevel)) {
    // Each band is handed over as an image of its own, and its lines are
    // moved down to their rows in the whole image. (A rectangle set on the
    // whole image was read from the wrong rows.)
    std::optional<std::vector<PixelTextLine>> read =
        readText(reader, page.prepared.rowRange(band), PageMode::SparseText, page.resolution);
    if (!read) return std::nullopt;
    for (PixelTextLine& line : *read) {
      line.box.y += band.start;
      lines.push_back(std::move(line));
    }
  }
  // Badges are read from the colours; without them the leftover marks are
  // read as they are.
  const PageImages withoutBadges{page.prepared, cv::Mat(), page.resolution};
  const PageImages& input = passes.runs("badges") ? page : withoutBadges;
  for (const TextPass& pass : textPasses()) {
    if (!passes.runs(pass.name)) continue;
    std::vector<PixelTextLine> before;
    if (observer) before = lines;
    const auto start = std::chrono::steady_clock::now();
    if (!pass.run(reader, input, lines)) return std::nullopt;
    if (observer) {
      observer(pass.name, before, lines,
               std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
  }
  return lines;
}

}  // namespace grounding::linux_backend
