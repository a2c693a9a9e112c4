// How the Linux backend reads text: the units, in the order a page meets them.
//
// 1. Preparation (analysis_linux_prepare.cpp). The screenshot becomes a grey
//    working image at about 1.5 pixels per CSS pixel, dark text on white
//    whatever the theme; the UI boxes the rectangle search found shape it
//    (their edges painted out, a small filled box read on its own fill). A
//    crop gets a preparation of its own.
// 2. The reader (analysis_linux_reader.cpp). The one owner of the Tesseract
//    engine: it reads a grey image with a page mode and hands back lines
//    with their words, boxes and confidences. Nothing else touches the
//    engine or its modes.
// 3. The line rules (analysis_linux_lines.cpp). Which of the reader's lines
//    are text, which words of a line are icons or doubts, where a line comes
//    apart; and the row geometry the passes share.
// 4. The pipeline (analysis_linux_pipeline.cpp). The sparse reading of the
//    page in bands cut between lines, then the recovery passes in order,
//    each a named unit that can be switched off:
//      pale-rows       muted text read in fragments, read again at full
//                      contrast (analysis_linux_pass_pale_rows.cpp)
//      leftover-marks  marks of a line's height no line covers, read one by
//                      one (analysis_linux_pass_leftovers.cpp), and within
//                      them
//      badges          a count on an icon, read from the page's own colours
//                      (analysis_linux_badges.cpp)
//      faint-marks     pale marks no line covers, kept when the engine is
//                      sure (analysis_linux_pass_leftovers.cpp)
//      row-joins       pieces of one text split on its row, a word space
//                      apart, joined, whichever reading found them; reads
//                      nothing (analysis_linux_pass_row_joins.cpp)
//    Each pass has a pure part that decides what to read (from the lines so
//    far and the prepared page) and a pure part that decides what to keep;
//    its run only joins them through the reader. The tests drive the passes
//    with a scripted reader.
//
// A crop is read by the reader as one block, through the line rules, with no
// pass. What the platform-free logic recovers afterwards (crop passes over
// rectangles with no text) is listed in analysis.hpp.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>

#include "analysis.hpp"
#include "analysis_linux_internal.hpp"

namespace tesseract {
class TessBaseAPI;
}

namespace grounding::linux_backend {

// ---------------------------------------------------------------------------
// Measures more than one unit uses

// Ink: a prepared pixel darker than this is a mark the engine reads as
// readily as the page's strongest; a line whose darkest pixel is lighter is
// pale. (Well clear of the engine's own threshold.)
inline constexpr int kLeftoverInk = 128;
// Faint ink: darker than this is still a mark, if a pale one.
inline constexpr int kFaintLeftoverInk = 215;
// The margin around a line or mark that counts as its own, in working pixels.
inline constexpr int kLeftoverMargin = 4;
// Pieces of one text stand less than this many times the taller one's
// height apart (a word space is about a third of it).
inline constexpr double kWordGap = 0.8;
// A reading of marks the first reading passed over is trusted at this
// confidence; real text on the test pages scored 0.8 and more.
inline constexpr float kSureConfidence = 0.8f;
// The white margin around an image handed to the reader on its own (a crop,
// a mark, a badge), in its pixels.
inline constexpr int kReadingPadding = 10;

// ---------------------------------------------------------------------------
// Preparation

// The pixel density of a screenshot (1, 2 or 3 pixels per CSS pixel), judged
// from the median height of its glyph-like ink; 1 when there is none.
int pixelDensity(const cv::Mat& grey);

// The whole-image preparation: the scale factor applied before recognition,
// about 1.5 working pixels per CSS pixel.
double wholeImageScale(const cv::Mat& grey);

// Scales the grey image by `scale` and normalises polarity: the distance of
// each pixel from its local background, inverted, so text comes out dark on
// light whatever the page's theme. `boxes` are the UI boxes found in the
// grey image (pixels of it): inside a small one its own fill is the
// background, and the edges of all but the smallest are painted out.
cv::Mat prepareWholeImage(const cv::Mat& grey, double scale, const std::vector<cv::Rect>& boxes = {});

// The same from the colours: the distance from the background is the
// larger of the grey distance and (at a lower weight) the largest distance
// over the red, green and blue channels, so text whose colour differs from
// its ground at equal luminance stands out.
cv::Mat prepareWholeImage(const cv::Mat& rgb, const cv::Mat& grey, double scale,
                          const std::vector<cv::Rect>& boxes = {});

// The crop preparation: the border band painted with the interior's median,
// inverted when that median is dark, scaled, padded. Returns the prepared
// image and the scale and padding to undo.
struct PreparedCrop {
  cv::Mat image;
  double scale = 1;
  int padding = 0;
};
PreparedCrop prepareCrop(const cv::Mat& grey);

// ---------------------------------------------------------------------------
// The reader

// Sparse text finds one line per run of text, wherever it lies (a whole
// page); a single block reads everything as one block, which keeps a lone
// digit or letter that sparse segmentation discards as noise (a crop, one
// mark).
enum class PageMode { SparseText, SingleBlock };

// A word of a read line, in the pixels of the image read.
// One character of a word as the engine read it, with the box of its ink.
struct Glyph {
  std::string text;
  cv::Rect box;
};

struct RecognizedWord {
  std::string text;
  float confidence = 0;  // 0 to 1
  cv::Rect box;
  // Its characters left to right, when the engine gave each one's text and
  // box and together they spell the word; otherwise none.
  std::vector<Glyph> glyphs = {};
};

// A line as the engine read it: its text without surrounding spaces, its
// box and confidence, and its words; no words when the engine could not give
// every word's text and box.
struct ReadLine {
  cv::Rect box;
  std::string text;
  float confidence = 0;  // 0 to 1
  std::vector<RecognizedWord> words;
};

class TextReader {
 public:
  virtual ~TextReader() = default;
  // Reads a grey image whose text is dark on light. `resolution` is the
  // pixel density to report to the engine (it sizes its noise filters by
  // it). Its lines in reading order; nothing when recognition fails.
  virtual std::optional<std::vector<ReadLine>> read(const cv::Mat& grey, PageMode mode, int resolution) = 0;
};

// Tesseract's LSTM recogniser, with or without its dictionaries (word lists
// the beam search consults), started on first use and reused afterwards.
class TesseractReader final : public TextReader {
 public:
  explicit TesseractReader(bool withDictionaries);
  ~TesseractReader() override;
  TesseractReader(const TesseractReader&) = delete;
  TesseractReader& operator=(const TesseractReader&) = delete;

  std::optional<std::vector<ReadLine>> read(const cv::Mat& grey, PageMode mode, int resolution) override;

  // Loads the model (about 0.1 s) unless it is loaded; false when it
  // cannot be. read() calls it; it may be called ahead, from another
  // thread, as long as the reader is not used until it returns. It writes
  // nothing to standard error, and leaves the descriptor alone, so that
  // nothing another thread reports meanwhile is lost.
  bool ensureReady();

 private:
  bool withDictionaries_;
  bool initFailed_ = false;
  std::unique_ptr<tesseract::TessBaseAPI> api_;
};

// The folder of the recognition models found when the tool was built; the
// engine reads its model from there, whatever the environment says.
const char* modelFolder();

// ---------------------------------------------------------------------------
// Line rules and row geometry

// A recognised line in pixels of the image handed to the reader.
struct PixelTextLine {
  cv::Rect box;
  std::string text;
  float confidence = 0;
};

// The lines made of the words of a recognised line that are text: the
// words the engine doubts are dropped when it trusts others (an icon beside
// a label read as letters), and so is an icon before the label; the rest is
// cut where words stand far apart (separate texts on one baseline). Each
// line has its words' texts joined by single spaces, the union of their
// boxes and the mean of their confidences. Nothing when no word is dropped
// and nothing is cut.
std::optional<std::vector<PixelTextLine>> linesOfTextWords(std::vector<RecognizedWord> words);

// Whether a recognised line is text rather than marks the engine tried to
// read: its confidence, and for a line of a character or two, what it holds.
bool textLine(const PixelTextLine& line);

// The text lines of a reading: each read line split by its words (see
// linesOfTextWords), only the parts that are text kept.
std::vector<PixelTextLine> textLinesOf(std::vector<ReadLine> read);

// Reads an image and keeps its text lines; nothing when recognition fails.
std::optional<std::vector<PixelTextLine>> readText(TextReader& reader, const cv::Mat& grey, PageMode mode,
                                                   int resolution);

// Whether a text holds a digit or at least two letters (ASCII).
bool numberOrWord(const std::string& text);

// Code points of a UTF-8 text: every byte that does not continue a sequence.
std::size_t codePoints(const std::string& text);

// Whether two boxes stand on one row within `reach` times the taller one's
// height of each other: they share half of the shorter one's height, and
// the horizontal gap between them (negative where they overlap) is at most
// that far.
bool onOneRow(const cv::Rect& a, const cv::Rect& b, double reach);

// The horizontal gap between two boxes, negative where they overlap.
int rowGap(const cv::Rect& a, const cv::Rect& b);

// The first of lines[0, count) that `line` continues on its row: side by
// side, less than 0.8 of the taller one's height apart (see onOneRow); count
// when none.
std::size_t neighbourOf(const std::vector<PixelTextLine>& lines, std::size_t count, const PixelTextLine& line);

// Joins `line` to its neighbour among lines[0, count) (see neighbourOf): the
// texts in reading order with a space between, the union of the boxes, the
// lower confidence. Whether it did.
bool joinNeighbour(std::vector<PixelTextLine>& lines, std::size_t count, const PixelTextLine& line);

// ---------------------------------------------------------------------------
// The passes

// What a page's passes work on: the prepared page (dark text on white, in
// working pixels), the screenshot's colours (RGB, in its own pixels; empty
// when there are none to read badges from) and the resolution to report.
struct PageImages {
  cv::Mat prepared;
  cv::Mat colours;
  int resolution = 0;
};

// A recovery pass: reads again what the lines so far missed or read
// poorly, and edits the lines. False when recognition fails.
struct TextPass {
  std::string_view name;
  bool (*run)(TextReader& reader, const PageImages& page, std::vector<PixelTextLine>& lines);
};

// Reads a piece of a prepared page, stretched to full contrast and padded
// with white, as one block; the text lines' boxes are moved by `origin` (the
// piece's top-left corner in the page). Nothing when recognition fails.
std::optional<std::vector<PixelTextLine>> readAtFullContrast(TextReader& reader, const cv::Mat& piece,
                                                             cv::Point origin, int resolution);

// row-joins. Whether `right` continues `left` on its row a word space
// further: right of it, sharing half the shorter one's height, the gap
// within what the line rules take for a space.
bool wordSpaceApart(const PixelTextLine& left, const PixelTextLine& right);

// row-joins. Joins the pieces of one text split on its row (see
// wordSpaceApart), left to right; reads nothing.
bool joinRowPieces(TextReader& reader, const PageImages& page, std::vector<PixelTextLine>& lines);

// pale-rows. What to read: the runs of pale lines on one row; each run
// lists, left to right, the lines whose darkest pixel in `prepared` is
// lighter than the leftover ink, that share a row and stand close enough to
// be read again together. A lone pale line is read again only when marks
// lie just past one of its ends.
std::vector<std::vector<std::size_t>> paleRuns(const cv::Mat& prepared, const std::vector<PixelTextLine>& lines);

// pale-rows. The piece a run is read again from (the run's lines with room
// either side, the other lines painted out), and where it lies in the page.
cv::Mat paleRunPiece(const cv::Mat& prepared, const std::vector<PixelTextLine>& lines,
                     const std::vector<std::size_t>& run, cv::Point& origin);

// pale-rows. What to keep: whether a second reading of a text is better
// than the first: it holds more letters and digits, and at least 95% of
// the first one's, in order.
bool rereadKeeps(const std::string& before, const std::string& after);

bool rereadPaleRows(TextReader& reader, const PageImages& page, std::vector<PixelTextLine>& lines);

// leftover-marks and faint-marks. What to read: the regions of the marks no
// line covers (dark ones, or with `faint` the pale ones), sized like text,
// pieces of one label joined; none when there are so many that the page is
// a picture or noise.
std::vector<cv::Rect> leftoverRegions(const cv::Mat& prepared, const std::vector<PixelTextLine>& lines, bool faint);

// leftover-marks and faint-marks. What to keep of a region's reading
// (`line` in page pixels): a number or word, for a faint mark one the
// engine is sure of, of a few characters, and not beside a line read
// before.
bool keepsLeftover(const PixelTextLine& line, bool faint, const std::vector<PixelTextLine>& lines,
                   std::size_t sparse);

bool readLeftoverMarks(TextReader& reader, const PageImages& page, std::vector<PixelTextLine>& lines);
bool readFaintMarks(TextReader& reader, const PageImages& page, std::vector<PixelTextLine>& lines);

// The bounding boxes of the outer outlines of the marks (non-zero pixels) of
// an 8-bit mask, in the order of OpenCV's outline search of the whole mask
// (RETR_EXTERNAL), found in bands of at least bandRows rows (fewer at the
// top) cut at empty rows, so that no copy of the whole mask is made.
std::vector<cv::Rect> outlineBoxes(const cv::Mat& mask, int bandRows);

// badges. A small shape filled with one colour that stands apart from its
// surroundings (a count on a notification bell, a status pill), with a short
// label inside in another colour. `shape` and `label` are in the pixels of
// the piece it was found in; `reading` holds the label dark on white, the
// shape's fill white and everything outside the shape white, at a size the
// engine reads well, with a white margin of `padding` pixels; `readingScale`
// is its pixels per pixel of the piece.
struct Badge {
  cv::Rect shape;
  cv::Rect label;
  cv::Mat reading;
  double readingScale = 1;
  int padding = 0;
};

// badges. What to read: the badges in a piece of an RGB image (a mark the
// sparse reading left over, with a little of its surroundings);
// `workingScale` is the working pixels per pixel of the piece, which sets
// how large a badge may be.
std::vector<Badge> findBadges(const cv::Mat& rgb, double workingScale);

// badges. Reads a badge's label; what it keeps is a number or word the
// engine is sure of, in the pixels of the piece. Nothing when recognition
// fails.
std::optional<std::vector<PixelTextLine>> readBadge(TextReader& reader, const Badge& badge, int resolution);

// ---------------------------------------------------------------------------
// The pipeline

// The horizontal bands a whole image is read in, top to bottom. Each band
// answers for the lines whose middle lies in its `rows`; together the rows
// cover the image in order. A band is cut in the middle of a gap of at least
// `minimumGap` blank rows (no pixel darker than `blankLevel`) where it can,
// so no line of text is split, and then `read` is `rows`. Where lines of
// text follow one another with less than that between them, as on a page of
// dense text, the band is cut at the row of least ink between two lines and
// `read` reaches across that cut by half a line: the line either side is
// whole in the band that answers for it. An image with at most `wholeLines`
// runs of rows between such cuts is one band; otherwise a band holds at most
// `lines`. Cuts between lines closer than `minimumGap` are only made in a
// stretch of more than `lines` such lines: fewer are read as one run.
struct TextBand {
  cv::Range rows;
  cv::Range read;
};
std::vector<TextBand> textBands(const cv::Mat& grey, int wholeLines, int lines, int minimumGap, int blankLevel);

// The recovery passes in the order they run, and the names of the steps
// within them that can be switched off as well ("badges").
const std::vector<TextPass>& textPasses();
const std::vector<std::string_view>& passNames();

// Which passes run: all but those switched off by name.
struct PassSelection {
  std::vector<std::string> off;
  bool runs(std::string_view name) const;
};

// Told after each pass: its name, the lines before and after it, and its
// time in milliseconds (the stage benchmark's measure of what it adds).
using PassObserver = std::function<void(std::string_view name, const std::vector<PixelTextLine>& before,
                                        const std::vector<PixelTextLine>& after, double milliseconds)>;

// Reads a prepared page: the sparse reading in bands, then the passes.
// Nothing when recognition fails.
std::optional<std::vector<PixelTextLine>> readPage(TextReader& reader, const PageImages& page,
                                                   const PassSelection& passes = {},
                                                   const PassObserver& observer = {});

}  // namespace grounding::linux_backend
