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

// A page with more than kWholePageLines runs of rows between cuts is read in
// bands of at most kBandLines runs: the engine's layout analysis of a block,
// and its walk over the words of a block after each line is read, grow
// faster than the block's number of lines (a 4K screen of text read at once
// cost 20 times a 1080p one; bands of 40 runs still spent a sixth of a 1080p
// page's time walking words, bands of 10 a twentieth). Pages with fewer
// lines are read whole, since the layout analysis of a band can differ from
// that of the page (an icon beside a label joins the label's line). A clean
// cut needs a few blank rows (no pixel below the blank level, well clear of
// the engine's own threshold) so the lines either side keep a margin.
//
// Dense text (12 px lines two pixel rows apart on a 4K page, scaled down to
// the working size, or lines whose letters touch) has no such rows, and a
// page of it read as one block cost 20 times as much per character as a
// 1080p one. There the lines are found from the number of inked pixels per
// row: the rows around the middle of a line hold most ink (at least
// kLineCoreShare of the fullest rows of the stretch), and two lines are
// told apart by a row between them with little (at most kValleyShare).
constexpr int kWholePageLines = 40;
constexpr int kBandLines = 10;
constexpr int kMinimumBandGap = 3;
constexpr int kBlankLevel = 192;
constexpr double kFullRowsQuantile = 0.9;
constexpr double kLineCoreShare = 0.5;
constexpr double kValleyShare = 0.25;

// A place a band may end: `at` is the first row of the next band. A clean
// cut lies in `width` blank rows. A cut between dense lines crosses `ink`
// inked pixels; the band above reads `below` rows past it (to the next
// line's middle rows, where its own descenders may reach), the band below
// reads `above` rows before it (from the previous line's middle rows).
struct Cut {
  int at = 0;
  bool clean = true;
  int width = 0;
  int ink = 0;
  int above = 0;
  int below = 0;
};

// Whether `a` is at least as good a place to end a band as `b`.
bool noWorseCut(const Cut& a, const Cut& b) {
  if (a.clean != b.clean) return a.clean;
  return a.clean ? a.width >= b.width : a.ink <= b.ink;
}

// The cuts between the lines of rows [from, to) that no blank gap separates
// (see above).
std::vector<Cut> denseCuts(const std::vector<int>& ink, int from, int to) {
  std::vector<int> inked;
  for (int y = from; y < to; ++y) {
    if (ink[y] > 0) inked.push_back(ink[y]);
  }
  if (inked.size() < 2) return {};
  const auto full = inked.begin() + static_cast<std::ptrdiff_t>(kFullRowsQuantile * static_cast<double>(inked.size() - 1));
  std::nth_element(inked.begin(), full, inked.end());
  const double core = kLineCoreShare * *full;
  const double valley = kValleyShare * *full;
  // Each line's middle rows run from a row of at least `core` ink to the
  // last before a valley; the cut goes in the middle of the valley's rows
  // of least ink.
  std::vector<Cut> cuts;
  int y = from;
  while (y < to && ink[y] < core) ++y;
  while (y < to) {
    int coreEnd = y;
    int next = y;
    int least = y;
    for (;;) {
      while (next < to && ink[next] >= core) ++next;
      coreEnd = next;
      least = next;
      while (next < to && ink[next] < core) {
        if (ink[next] < ink[least]) least = next;
        ++next;
      }
      if (next == to || ink[least] <= valley) break;
    }
    if (next == to) break;
    int leastEnd = least + 1;
    while (leastEnd < next && ink[leastEnd] == ink[least]) ++leastEnd;
    const int at = (least + leastEnd) / 2;
    cuts.push_back(Cut{at, false, 0, ink[least], at - coreEnd, next - at});
    y = next;
  }
  return cuts;
}

}  // namespace

std::vector<TextBand> textBands(const cv::Mat& grey, int wholeLines, int lines, int minimumGap, int blankLevel) {
  std::vector<TextBand> bands;
  if (grey.rows == 0) return bands;
  std::vector<int> ink(static_cast<std::size_t>(grey.rows), 0);
  for (int y = 0; y < grey.rows; ++y) {
    const uchar* row = grey.ptr<uchar>(y);
    ink[y] = static_cast<int>(std::count_if(row, row + grey.cols, [&](uchar v) { return v < blankLevel; }));
  }
  // Every blank gap wide enough for a clean cut, and the dense cuts of the
  // stretches between them.
  std::vector<Cut> cuts;
  int runStart = -1;
  int stretchStart = 0;
  for (int y = 0; y <= grey.rows; ++y) {
    const bool blank = y < grey.rows && ink[y] == 0;
    if (blank && runStart < 0) runStart = y;
    if (!blank && runStart >= 0) {
      if (y - runStart >= minimumGap) {
        for (const Cut& cut : denseCuts(ink, stretchStart, runStart)) cuts.push_back(cut);
        cuts.push_back(Cut{runStart + (y - runStart) / 2, true, y - runStart, 0, 0, 0});
        stretchStart = y;
      }
      runStart = -1;
    }
  }
  for (const Cut& cut : denseCuts(ink, stretchStart, grey.rows)) cuts.push_back(cut);
  // A page of few runs is read whole. Otherwise each band ends at the best
  // of the cuts that close its (lines / 2)th to its lines-th run of rows:
  // the widest clean one, or else the dense one of least ink (the lowest of
  // equals).
  const std::size_t most = static_cast<std::size_t>(std::max(1, lines));
  const std::size_t least = std::max<std::size_t>(1, most / 2);
  int top = 0;
  int topReach = 0;
  std::size_t next = 0;
  while (cuts.size() > static_cast<std::size_t>(std::max(0, wholeLines)) && cuts.size() - next > most) {
    std::size_t best = next + least - 1;
    for (std::size_t k = best; k < next + most; ++k) {
      if (noWorseCut(cuts[k], cuts[best])) best = k;
    }
    const Cut& cut = cuts[best];
    bands.push_back(TextBand{cv::Range(top, cut.at),
                             cv::Range(std::max(0, top - topReach), std::min(grey.rows, cut.at + cut.below))});
    top = cut.at;
    topReach = cut.above;
    next = best + 1;
  }
  bands.push_back(TextBand{cv::Range(top, grey.rows), cv::Range(std::max(0, top - topReach), grey.rows)});
  return bands;
}

const std::vector<TextPass>& textPasses() {
  static const std::vector<TextPass> passes{
      {"pale-rows", rereadPaleRows},
      {"leftover-marks", readLeftoverMarks},
      {"faint-marks", readFaintMarks},
      // Last, so that the pieces the passes before it read are joined too
      // (inline code the sparse reading doubted, read again as a leftover).
      {"row-joins", joinRowPieces},
  };
  return passes;
}

const std::vector<std::string_view>& passNames() {
  static const std::vector<std::string_view> names{"pale-rows", "leftover-marks", "badges", "faint-marks",
                                                         "row-joins"};
  return names;
}

bool PassSelection::runs(std::string_view name) const {
  return std::find(off.begin(), off.end(), name) == off.end();
}

std::optional<std::vector<PixelTextLine>> readPage(TextReader& reader, const PageImages& page,
                                                   const PassSelection& passes, const PassObserver& observer) {
  std::vector<PixelTextLine> lines;
  if (page.prepared.empty()) return lines;
  for (const TextBand& band : textBands(page.prepared, kWholePageLines, kBandLines, kMinimumBandGap, kBlankLevel)) {
    // Each band is handed over as an image of its own, and its lines are
    // moved down to their rows in the whole image. (A rectangle set on the
    // whole image was read from the wrong rows.) Of what it reads across a
    // cut, the band keeps the lines whose middle is its own.
    std::optional<std::vector<PixelTextLine>> read =
        readText(reader, page.prepared.rowRange(band.read), PageMode::SparseText, page.resolution);
    if (!read) return std::nullopt;
    for (PixelTextLine& line : *read) {
      line.box.y += band.read.start;
      const int middleTwice = 2 * line.box.y + line.box.height;
      if (band.read != band.rows && (middleTwice < 2 * band.rows.start || middleTwice >= 2 * band.rows.end)) continue;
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
