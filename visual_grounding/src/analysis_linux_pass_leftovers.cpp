// leftover-marks and faint-marks: marks no line covers, read one by one.
//
// Sparse segmentation passes over a mark that stands alone: a table row's
// number, a count, a short label set apart. The marks of a line's height
// that no line read covers are read one by one, each as a block, stretched
// to full contrast (the page's strongest marks may have left it pale),
// unless a page holds so many of them that it is a picture or a chart. A
// word read beside a line it continues joins that line. With the page's
// colours, the badges in each mark are read first, in their own colours
// (analysis_linux_badges.cpp), and the mark is then read without them.
//
// Then the faint marks: pale text the page's strongest marks left too pale
// for the engine (small-caps headings in a sidebar, muted text on a dark
// card). Marks no line covers whose darkest pixel lies between the faint and
// the ordinary ink level are read the same way; such a reading is kept only
// when it is a text of a few characters that the engine is sure of (a
// button's rounded corner or a halo reads as a "4" or "2%"), and not beside
// a line read before (there it is mostly the rest of a word the line cut
// short: "pa" read, "cked" left).
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "analysis_linux_text.hpp"

namespace grounding::linux_backend {
namespace {

// Ink outside every line read, grown by kLeftoverJoin so a word's glyphs
// join, of a line's height (in working pixels) and not much longer than a
// label. A page with more such marks than kMaximumLeftovers is a picture or
// noise and gets no such pass.
const cv::Size kLeftoverJoin{9, 1};
constexpr int kLeftoverMinimumHeight = 10;
constexpr int kLeftoverMaximumHeight = 60;
constexpr double kLeftoverMaximumAspect = 20;
constexpr std::size_t kMaximumLeftovers = 100;
// The leftover marks are outlined in bands of at least this many rows (see
// outlineBoxes): a few on a screenshot, a small copy each on a large page.
constexpr int kOutlineBandRows = 512;
// A faint reading is kept when it has at least this many characters.
constexpr std::size_t kFaintLeftoverLength = 3;
// Three characters stand at least this many heights wide ("sit", "100"):
// a narrower pale mark is not read at all (most pale marks are the texture
// of a picture, or the halo of a box).
constexpr double kFaintLeftoverWidth = 1.2;

// Reads the marks of one kind, badges first when the page's colours are given.
bool readMarks(TextReader& reader, const PageImages& page, std::vector<PixelTextLine>& lines, bool faint) {
  const cv::Mat& grey = page.prepared;
  const std::size_t sparse = lines.size();
  const cv::Rect whole(0, 0, grey.cols, grey.rows);
  for (const cv::Rect& region : leftoverRegions(grey, lines, faint)) {
    const cv::Rect cut = cv::Rect(region.x - kLeftoverMargin, region.y - kLeftoverMargin,
                                  region.width + 2 * kLeftoverMargin, region.height + 2 * kLeftoverMargin) &
                         whole;
    cv::Mat piece = grey(cut);
    if (!page.colours.empty()) {
      // Badges in the mark are read in their own colours; the rest of it
      // is read without them.
      const cv::Mat& colours = page.colours;
      const double scaleX = static_cast<double>(grey.cols) / colours.cols;
      const double scaleY = static_cast<double>(grey.rows) / colours.rows;
      const cv::Rect area = cv::Rect(static_cast<int>(cut.x / scaleX), static_cast<int>(cut.y / scaleY),
                                     static_cast<int>(std::ceil(cut.width / scaleX)) + 1,
                                     static_cast<int>(std::ceil(cut.height / scaleY)) + 1) &
                            cv::Rect(0, 0, colours.cols, colours.rows);
      for (const Badge& badge : findBadges(colours(area), scaleX)) {
        std::optional<std::vector<PixelTextLine>> read = readBadge(reader, badge, page.resolution);
        if (!read) return false;
        if (read->empty()) continue;
        const auto toWorking = [&](const cv::Rect& box) {
          const int left = static_cast<int>(std::lround((area.x + box.x) * scaleX));
          const int top = static_cast<int>(std::lround((area.y + box.y) * scaleY));
          return cv::Rect(left, top, static_cast<int>(std::lround((area.x + box.br().x) * scaleX)) - left,
                          static_cast<int>(std::lround((area.y + box.br().y) * scaleY)) - top);
        };
        if (piece.data == grey(cut).data) piece = piece.clone();
        piece((toWorking(badge.shape) - cut.tl()) & cv::Rect(0, 0, cut.width, cut.height)).setTo(cv::Scalar(255));
        for (PixelTextLine& line : *read) {
          line.box = toWorking(line.box);
          lines.push_back(std::move(line));
        }
      }
    }
    std::optional<std::vector<PixelTextLine>> read = readAtFullContrast(reader, piece, cut.tl(), page.resolution);
    if (!read) return false;
    for (PixelTextLine& line : *read) {
      if (!keepsLeftover(line, faint, lines, sparse)) continue;
      if (!joinNeighbour(lines, sparse, line)) lines.push_back(std::move(line));
    }
  }
  return true;
}

}  // namespace

std::vector<cv::Rect> leftoverRegions(const cv::Mat& prepared, const std::vector<PixelTextLine>& lines, bool faint) {
  cv::Mat ink = prepared < (faint ? kFaintLeftoverInk : kLeftoverInk);
  const cv::Rect whole(0, 0, prepared.cols, prepared.rows);
  for (const PixelTextLine& line : lines) {
    const cv::Rect covered = cv::Rect(line.box.x - kLeftoverMargin, line.box.y - kLeftoverMargin,
                                      line.box.width + 2 * kLeftoverMargin, line.box.height + 2 * kLeftoverMargin) &
                             whole;
    if (!covered.empty()) ink(covered).setTo(cv::Scalar(0));
  }
  cv::dilate(ink, ink, cv::getStructuringElement(cv::MORPH_RECT, kLeftoverJoin));
  std::vector<cv::Rect> regions;
  for (const cv::Rect& box : outlineBoxes(ink, kOutlineBandRows)) {
    if (box.height < kLeftoverMinimumHeight || box.height > kLeftoverMaximumHeight) continue;
    if (box.width > kLeftoverMaximumAspect * box.height) continue;
    if (faint) {
      // Too narrow for the text it would have to hold (the grown ink is
      // kLeftoverJoin wider than the marks).
      if (box.width - (kLeftoverJoin.width - 1) < kFaintLeftoverWidth * box.height) continue;
      if (darkestIn(prepared, box) < kLeftoverInk) continue;  // read by the first pass, or deliberately left
    }
    regions.push_back(box);
  }
  if (regions.size() > kMaximumLeftovers) return {};  // a picture or noise, not a few stray labels
  // Pieces of one word or label (faint glyphs break up) are read together.
  for (bool merged = true; merged;) {
    merged = false;
    for (std::size_t a = 0; a < regions.size() && !merged; ++a) {
      for (std::size_t b = a + 1; b < regions.size() && !merged; ++b) {
        if (!onOneRow(regions[a], regions[b], kWordGap)) continue;
        regions[a] |= regions[b];
        regions.erase(regions.begin() + static_cast<std::ptrdiff_t>(b));
        merged = true;
      }
    }
  }
  return regions;
}

bool keepsLeftover(const PixelTextLine& line, bool faint, const std::vector<PixelTextLine>& lines,
                   std::size_t sparse) {
  if (!numberOrWord(line.text)) return false;
  if (!faint) return true;
  return line.confidence >= kSureConfidence && codePoints(line.text) >= kFaintLeftoverLength &&
         neighbourOf(lines, sparse, line) == sparse;
}

bool readLeftoverMarks(TextReader& reader, const PageImages& page, std::vector<PixelTextLine>& lines) {
  return readMarks(reader, page, lines, false);
}

bool readFaintMarks(TextReader& reader, const PageImages& page, std::vector<PixelTextLine>& lines) {
  return readMarks(reader, PageImages{page.prepared, cv::Mat(), page.resolution}, lines, true);
}

std::optional<std::vector<PixelTextLine>> readAtFullContrast(TextReader& reader, const cv::Mat& piece,
                                                             cv::Point origin, int resolution) {
  cv::Mat stretched;
  cv::normalize(piece, stretched, 0, 255, cv::NORM_MINMAX);
  cv::Mat input;
  cv::copyMakeBorder(stretched, input, kReadingPadding, kReadingPadding, kReadingPadding, kReadingPadding,
                     cv::BORDER_CONSTANT, cv::Scalar(255));
  std::optional<std::vector<PixelTextLine>> lines = readText(reader, input, PageMode::SingleBlock, resolution);
  if (!lines) return std::nullopt;
  for (PixelTextLine& line : *lines) {
    line.box.x += origin.x - kReadingPadding;
    line.box.y += origin.y - kReadingPadding;
  }
  return lines;
}

std::vector<cv::Rect> outlineBoxes(const cv::Mat& mask, int bandRows) {
  // The outline search works on a copy of its image. Searched one band of
  // rows at a time, cut at rows with no mark, that copy is a band's size
  // where it would be another plane of the page's. No outline crosses an
  // empty row, and the search lists a band's outlines last found first, so
  // taking the bands from the bottom up gives the whole image's order.
  cv::Mat marked;
  cv::reduce(mask, marked, 1, cv::REDUCE_MAX);
  const auto empty = [&](int row) { return marked.at<std::uint8_t>(row) == 0; };
  std::vector<cv::Rect> boxes;
  for (int end = mask.rows; end > 0;) {
    while (end > 0 && empty(end - 1)) --end;
    if (end == 0) break;
    // Up at least bandRows, then on to the next empty row above.
    int start = std::max(0, end - std::max(1, bandRows));
    while (start > 0 && !empty(start - 1)) --start;
    std::vector<std::vector<cv::Point>> outlines;
    cv::findContours(mask.rowRange(start, end), outlines, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE,
                     cv::Point(0, start));
    for (const auto& outline : outlines) boxes.push_back(cv::boundingRect(outline));
    end = start;
  }
  return boxes;
}

}  // namespace grounding::linux_backend
