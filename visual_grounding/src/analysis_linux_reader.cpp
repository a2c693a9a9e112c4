// The reader: the one unit that owns a Tesseract engine.
//
// It starts the engine on first use (or ahead, from the thread that loads
// the model while the page is prepared), hands it one grey image at a time
// with the page mode and resolution of that reading, and turns the engine's
// result into plain lines with their words. Every reading ends with the
// engine cleared, so no image or result outlives the call that made it.
#include <optional>
#include <utility>

#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include "analysis_linux_text.hpp"

namespace grounding::linux_backend {
namespace {

// The box of what an iterator is at, on the given level; none when the
// engine has none.
std::optional<cv::Rect> boxAt(const tesseract::ResultIterator& at, tesseract::PageIteratorLevel level) {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  if (!at.BoundingBox(level, &left, &top, &right, &bottom)) return std::nullopt;
  return cv::Rect(left, top, right - left, bottom - top);
}

// The characters of the word at `word`, or none when one has no text or box
// or they do not spell the word.
std::vector<Glyph> glyphsOfWord(const tesseract::ResultIterator& word, const std::string& text) {
  std::vector<Glyph> glyphs;
  tesseract::ResultIterator symbol(word);
  std::string spelt;
  do {
    std::unique_ptr<char[]> character(symbol.GetUTF8Text(tesseract::RIL_SYMBOL));
    const std::optional<cv::Rect> box = boxAt(symbol, tesseract::RIL_SYMBOL);
    if (!character || !box) return {};
    spelt += character.get();
    glyphs.push_back({character.get(), *box});
  } while (symbol.Next(tesseract::RIL_SYMBOL) && !symbol.IsAtBeginningOf(tesseract::RIL_WORD));
  if (spelt != text) return {};
  return glyphs;
}

// The words of the line an iterator is at, with their characters; none if
// one has no text or box.
std::vector<RecognizedWord> wordsOfLine(const tesseract::ResultIterator& line) {
  std::vector<RecognizedWord> words;
  tesseract::ResultIterator word(line);
  do {
    std::unique_ptr<char[]> text(word.GetUTF8Text(tesseract::RIL_WORD));
    const std::optional<cv::Rect> box = boxAt(word, tesseract::RIL_WORD);
    if (!text || !box) return {};
    words.push_back({text.get(), word.Confidence(tesseract::RIL_WORD) / 100.0f, *box, glyphsOfWord(word, text.get())});
  } while (word.Next(tesseract::RIL_WORD) && !word.IsAtBeginningOf(tesseract::RIL_TEXTLINE));
  return words;
}

// The lines of the engine's last recognition, in its order.
std::vector<ReadLine> linesOfResult(tesseract::TessBaseAPI& api) {
  std::vector<ReadLine> lines;
  std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
  if (!it) return lines;
  do {
    if (it->Empty(tesseract::RIL_TEXTLINE)) continue;
    std::unique_ptr<char[]> raw(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
    if (!raw) continue;
    std::string text(raw.get());
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    const std::size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) continue;
    text.erase(0, first);
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
    if (!it->BoundingBox(tesseract::RIL_TEXTLINE, &left, &top, &right, &bottom)) continue;
    ReadLine line;
    line.box = cv::Rect(left, top, right - left, bottom - top);
    line.text = std::move(text);
    line.confidence = it->Confidence(tesseract::RIL_TEXTLINE) / 100.0f;
    line.words = wordsOfLine(*it);
    lines.push_back(std::move(line));
  } while (it->Next(tesseract::RIL_TEXTLINE));
  return lines;
}

}  // namespace

const char* modelFolder() { return GROUNDING_TESSDATA_DIR; }

TesseractReader::TesseractReader(bool withDictionaries) : withDictionaries_(withDictionaries) {}

TesseractReader::~TesseractReader() {
  if (api_) api_->End();
}

bool TesseractReader::ensureReady() {
  if (api_) return true;
  if (initFailed_) return false;
  auto api = std::make_unique<tesseract::TessBaseAPI>();
  // The engine's messages (a model it cannot open, resolution estimates)
  // go to debug_file. It is one of the engine's global settings, so set
  // here it takes effect before the model is read; as an init setting it
  // would only apply once the model was loaded. Standard error itself is
  // left alone: this runs on a second thread while the first one works,
  // and whatever that one reports must reach the descriptor.
  api->SetVariable("debug_file", "/dev/null");
  // Init-only settings. Without dictionaries the beam search reads the
  // network's output as it is.
  std::vector<std::string> names{"debug_file"};
  std::vector<std::string> values{"/dev/null"};
  if (!withDictionaries_) {
    for (const char* name : {"load_system_dawg", "load_freq_dawg", "load_punc_dawg", "load_number_dawg",
                             "lstm_use_matrix"}) {
      names.emplace_back(name);
      values.emplace_back("0");
    }
  }
  if (api->Init(modelFolder(), "eng", tesseract::OEM_LSTM_ONLY, nullptr, 0, &names, &values, false) != 0) {
    initFailed_ = true;
    return false;
  }
  // The input is already dark on light; the per-line inversion retry only costs time.
  api->SetVariable("invert_threshold", "0");
  api_ = std::move(api);
  return true;
}

std::optional<std::vector<ReadLine>> TesseractReader::read(const cv::Mat& grey, PageMode mode, int resolution) {
  if (!ensureReady()) return std::nullopt;
  if (grey.empty()) return std::vector<ReadLine>{};
  // The engine reads rows at the given stride; a view into a larger image
  // is handed over as a copy of its own.
  const cv::Mat input = grey.isContinuous() ? grey : grey.clone();
  api_->SetPageSegMode(mode == PageMode::SparseText ? tesseract::PSM_SPARSE_TEXT : tesseract::PSM_SINGLE_BLOCK);
  api_->SetImage(input.data, input.cols, input.rows, 1, static_cast<int>(input.step));
  api_->SetSourceResolution(resolution);
  std::optional<std::vector<ReadLine>> lines;
  if (api_->Recognize(nullptr) == 0) lines = linesOfResult(*api_);
  api_->Clear();
  return lines;
}

}  // namespace grounding::linux_backend
