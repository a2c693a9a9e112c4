// pale-rows: muted text read again at full contrast.
//
// The preparation stretches a page by its strongest marks, so muted text
// beside bright text stays pale, and the sparse reading comes back with
// fragments of its words ("For", "nd", "duals getting", "ed" for "For
// individuals getting started."). Lines whose darkest pixel is lighter than
// the ink level are pale; the pale lines of one row that stand close
// together are a run, read again as one block, stretched to full contrast,
// with room either side for the rest of a word the lines cut short and the
// other lines painted out. The new reading replaces the run when the engine
// is sure of it and it adds letters while keeping what was read.
#include <algorithm>
#include <iterator>

#include "analysis_linux_text.hpp"

namespace grounding::linux_backend {
namespace {

// The room either side of a pale run that is read with it, in times its
// height; runs whose room overlaps are one.
constexpr double kPaleRunReach = 3;
// A second reading must keep at least this share of the first one's letters
// and digits, in order: one that drops a word read before is no better.
constexpr double kRereadKept = 0.95;

bool alphanumeric(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::vector<std::vector<std::size_t>> paleRuns(const cv::Mat& prepared, const std::vector<PixelTextLine>& lines) {
  const cv::Rect whole(0, 0, prepared.cols, prepared.rows);
  std::vector<bool> pale(lines.size());
  for (std::size_t k = 0; k < lines.size(); ++k) {
    const cv::Rect box = lines[k].box & whole;
    pale[k] = !box.empty() && darkestIn(prepared, box) >= kLeftoverInk;
  }
  std::vector<std::vector<std::size_t>> runs;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    if (!pale[k]) continue;
    // Gathered while a pale line on the run's row is close enough that
    // their readings' room overlaps.
    std::vector<std::size_t> run{k};
    pale[k] = false;
    cv::Rect box = lines[k].box;
    for (bool grew = true; grew;) {
      grew = false;
      for (std::size_t j = 0; j < lines.size(); ++j) {
        if (!pale[j] || !onOneRow(lines[j].box, box, 2 * kPaleRunReach)) continue;
        run.push_back(j);
        pale[j] = false;
        box |= lines[j].box;
        grew = true;
      }
    }
    std::sort(run.begin(), run.end(), [&](std::size_t a, std::size_t b) { return lines[a].box.x < lines[b].box.x; });
    // A lone line is read again only when marks it left out lie just past
    // one of its ends: most pale lines (a placeholder, a caption) were read
    // whole.
    if (run.size() == 1) {
      const int span = std::max(1, static_cast<int>(kWordGap * box.height));
      const cv::Rect after = cv::Rect(box.br().x + kLeftoverMargin, box.y, span, box.height) & whole;
      const cv::Rect before = cv::Rect(box.x - kLeftoverMargin - span, box.y, span, box.height) & whole;
      const auto marked = [&](const cv::Rect& strip) { return darkestIn(prepared, strip) < kFaintLeftoverInk; };
      if (!marked(after) && !marked(before)) continue;
    }
    runs.push_back(std::move(run));
  }
  return runs;
}

cv::Mat paleRunPiece(const cv::Mat& prepared, const std::vector<PixelTextLine>& lines,
                     const std::vector<std::size_t>& run, cv::Point& origin) {
  const cv::Rect whole(0, 0, prepared.cols, prepared.rows);
  cv::Rect box = lines[run.front()].box;
  for (const std::size_t j : run) box |= lines[j].box;
  const int reach = static_cast<int>(kPaleRunReach * box.height);
  const cv::Rect cut =
      cv::Rect(box.x - reach, box.y - kLeftoverMargin, box.width + 2 * reach, box.height + 2 * kLeftoverMargin) &
      whole;
  // Only the run's own marks: the other lines that reach into its room are
  // read already.
  cv::Mat own = prepared(cut).clone();
  for (std::size_t j = 0; j < lines.size(); ++j) {
    if (std::find(run.begin(), run.end(), j) != run.end()) continue;
    const cv::Rect other = (lines[j].box & cut) - cut.tl();
    if (!other.empty()) own(other).setTo(cv::Scalar(255));
  }
  origin = cut.tl();
  return own;
}

bool rereadKeeps(const std::string& before, const std::string& after) {
  std::string was;
  std::string is;
  std::copy_if(before.begin(), before.end(), std::back_inserter(was), alphanumeric);
  std::copy_if(after.begin(), after.end(), std::back_inserter(is), alphanumeric);
  if (is.size() <= was.size()) return false;
  // The longest common subsequence, one row at a time.
  std::vector<std::size_t> row(is.size() + 1);
  for (const char c : was) {
    std::size_t diagonal = 0;
    for (std::size_t j = 1; j <= is.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = c == is[j - 1] ? diagonal + 1 : std::max(row[j], row[j - 1]);
      diagonal = above;
    }
  }
  return static_cast<double>(row[is.size()]) >= kRereadKept * static_cast<double>(was.size());
}

bool rereadPaleRows(TextReader& reader, const PageImages& page, std::vector<PixelTextLine>& lines) {
  std::vector<bool> replaced(lines.size());
  std::vector<PixelTextLine> added;
  for (const std::vector<std::size_t>& run : paleRuns(page.prepared, lines)) {
    cv::Point origin;
    const cv::Mat piece = paleRunPiece(page.prepared, lines, run, origin);
    std::optional<std::vector<PixelTextLine>> read = readAtFullContrast(reader, piece, origin, page.resolution);
    if (!read) return false;
    std::string before;
    for (const std::size_t j : run) before += lines[j].text;
    std::string after;
    for (const PixelTextLine& line : *read) after += line.text;
    const bool sure = std::all_of(read->begin(), read->end(),
                                  [](const PixelTextLine& line) { return line.confidence >= kSureConfidence; });
    if (!sure || !rereadKeeps(before, after)) continue;
    for (const std::size_t j : run) replaced[j] = true;
    for (PixelTextLine& line : *read) added.push_back(std::move(line));
  }
  std::vector<PixelTextLine> kept;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    if (!replaced[k]) kept.push_back(std::move(lines[k]));
  }
  for (PixelTextLine& line : added) kept.push_back(std::move(line));
  lines = std::move(kept);
  return true;
}

}  // namespace grounding::linux_backend
