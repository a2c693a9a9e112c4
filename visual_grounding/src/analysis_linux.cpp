// The Linux implementation of ImageAnalysis: Leptonica and libpng decode,
// Tesseract reads text, OpenCV's imgproc finds rectangles and contours.
//
// Both engines would start worker threads of their own: Debian's Tesseract
// runs OpenMP regions with a fixed 4 or 10 threads, which on a small machine
// makes recognition several times slower, and Debian's OpenCV uses TBB. The
// backend switches both to one thread before any work. The one other thread
// a run has loads the recognition model while the image is prepared.
//
// Every library exception stops at this boundary and becomes "nothing".
#include <leptonica/allheaders.h>
#include <malloc.h>
#include <omp.h>

#include <algorithm>
#include <array>
#include <future>
#include <system_error>

#include <opencv2/core.hpp>

#include "analysis_linux_internal.hpp"
#include "analysis_linux_text.hpp"

namespace grounding {
namespace linux_backend {

std::optional<Rgb> LinuxImage::colorAt(std::int64_t x, std::int64_t y) const {
  if (x < 0 || y < 0 || x >= rgb_.cols || y >= rgb_.rows) return std::nullopt;
  const auto& pixel = rgb_.at<cv::Vec3b>(static_cast<int>(y), static_cast<int>(x));
  return Rgb{pixel[0] / 255.0, pixel[1] / 255.0, pixel[2] / 255.0};
}

namespace {

// Tesseract is told the pixel density a page at the working scale would
// have (it sizes its noise filters by it): about 1.5 pixels per CSS pixel of
// 1/96 inch, 144, for whole images, twice the crop's own scale for crops.
// Whole images claim 150: the engine builds its map of text-line density at
// about 100 ppi, in whole steps, so from 150 up it builds it at half the
// size each way, a quarter of the memory (35 MB less on a 2560x1600 page)
// and of the time, at the same scores.
constexpr int kWholeImageResolution = 150;
constexpr int kCropResolution = 192;

void discardLeptonicaMessage(const char*) {}

class LinuxAnalysis final : public ImageAnalysis {
 public:
  LinuxAnalysis() {
    // The engines allocate and free image-sized buffers many times over. By
    // default the C library gives each freed one back to the system and the
    // next is faulted in again, page by page (a tenth of a screenshot's
    // time). Blocks up to 32 MB now stay with the process for reuse; larger
    // ones, which only very large images need, are still returned at once.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 512 << 20);
    // The thread that loads the model allocates from the same heap, so its
    // blocks are reused too and no second heap adds to the peak.
    mallopt(M_ARENA_MAX, 1);
    omp_set_max_active_levels(0);
    cv::setNumThreads(0);
    // Leptonica reports from inside Tesseract too (a box clipped to nothing
    // on a thin strip of noise): none of it belongs on standard error.
    setMsgSeverity(L_SEVERITY_NONE);
    leptSetStderrHandler(discardLeptonicaMessage);
  }

  std::unique_ptr<Image> decode(const std::string& path) override {
    try {
      std::optional<cv::Mat> rgb = decodeFile(path);
      if (!rgb) return nullptr;
      return std::make_unique<LinuxImage>(std::move(*rgb));
    } catch (...) {
      return nullptr;
    }
  }

  std::optional<WholeImageResults> analyse(const Image& image, const TextRequest& text,
                                           const RectangleRequest& rectangles,
                                           const ContourRequest& contours) override {
    const auto* linuxImage = dynamic_cast<const LinuxImage*>(&image);
    if (linuxImage == nullptr) return std::nullopt;
    try {
      // The engine loads its model on a second thread while this one finds
      // the rectangles and prepares the image: the two take about as long,
      // and neither needs the other. (The future waits for the load to end
      // when it is destroyed, on every way out of this function.)
      TesseractReader& reader = readerFor(Purpose::WholeImage, text);
      std::future<bool> engineLoaded;
      try {
        engineLoaded = std::async(std::launch::async, [&reader] { return reader.ensureReady(); });
      } catch (const std::system_error&) {
        // No thread to be had: the model is loaded below, in turn.
      }

      cv::Mat grey = greyOf(linuxImage->rgb());
      const double width = grey.cols;
      const double height = grey.rows;
      WholeImageResults results;

      const std::vector<cv::Rect> boxes = detectRectangles(grey, rectangles);
      // The contours are found before the text is read, so that the grey
      // plane is let go of first: on a large page the reading holds the most
      // memory.
      const std::vector<NormalizedRect> contourBoxes = detectContours(grey, contours);
      const double scale = wholeImageScale(grey);
      PageImages page;
      page.prepared = prepareWholeImage(linuxImage->rgb(), grey, scale,
                                        text.preparedAroundRectangles ? boxes : std::vector<cv::Rect>{});
      page.colours = linuxImage->rgb();
      page.resolution = kWholeImageResolution;
      grey.release();
      if (engineLoaded.valid() && !engineLoaded.get()) return std::nullopt;
      std::optional<std::vector<PixelTextLine>> lines = readPage(reader, page);
      if (!lines) return std::nullopt;
      const cv::Mat& work = page.prepared;
      const double scaleX = work.cols / width;
      const double scaleY = work.rows / height;
      results.text.emplace();
      for (const PixelTextLine& line : *lines) {
        TextLineObservation observation;
        observation.boundingBox =
            normalizedFromPixels(line.box.x / scaleX, line.box.y / scaleY, (line.box.x + line.box.width) / scaleX,
                                 (line.box.y + line.box.height) / scaleY, width, height);
        observation.topCandidate = RecognizedText{line.text, line.confidence};
        results.text->push_back(std::move(observation));
      }

      results.rectangles.emplace();
      for (const cv::Rect& box : boxes) {
        results.rectangles->push_back(RectangleObservation{
            normalizedFromPixels(box.x, box.y, box.x + box.width, box.y + box.height, width, height)});
      }

      results.contours.emplace();
      ContoursObservation observation;
      for (const NormalizedRect& box : contourBoxes) observation.contours.emplace_back(box);
      results.contours->push_back(std::move(observation));
      return results;
    } catch (...) {
      return std::nullopt;
    }
  }

  std::unique_ptr<Image> crop(const Image& image, std::int64_t x, std::int64_t y, std::int64_t width,
                              std::int64_t height) override {
    const auto* linuxImage = dynamic_cast<const LinuxImage*>(&image);
    if (linuxImage == nullptr) return nullptr;
    const cv::Mat& rgb = linuxImage->rgb();
    if (x < 0 || y < 0 || width <= 0 || height <= 0 || x > rgb.cols - width || y > rgb.rows - height) {
      return nullptr;
    }
    try {
      const cv::Rect area(static_cast<int>(x), static_cast<int>(y), static_cast<int>(width),
                          static_cast<int>(height));
      return std::make_unique<LinuxImage>(rgb(area).clone());
    } catch (...) {
      return nullptr;
    }
  }

  std::optional<std::vector<TextLineObservation>> recognizeText(const Image& image,
                                                                const TextRequest& request) override {
    const auto* linuxImage = dynamic_cast<const LinuxImage*>(&image);
    if (linuxImage == nullptr) return std::nullopt;
    try {
      const cv::Mat grey = greyOf(linuxImage->rgb());
      const PreparedCrop prepared = prepareCrop(grey);
      std::optional<std::vector<PixelTextLine>> lines =
          readText(readerFor(Purpose::Crop, request), prepared.image, PageMode::SingleBlock, kCropResolution);
      if (!lines) return std::nullopt;
      std::vector<TextLineObservation> observations;
      for (const PixelTextLine& line : *lines) {
        auto undo = [&](double v) { return (v - prepared.padding) / prepared.scale; };
        TextLineObservation observation;
        observation.boundingBox =
            normalizedFromPixels(undo(line.box.x), undo(line.box.y), undo(line.box.x + line.box.width),
                                 undo(line.box.y + line.box.height), grey.cols, grey.rows);
        observation.topCandidate = RecognizedText{line.text, line.confidence};
        observations.push_back(std::move(observation));
      }
      return observations;
    } catch (...) {
      return std::nullopt;
    }
  }

 private:
  // Language correction maps onto Tesseract's dictionaries (word lists
  // consulted by the beam search), which can only be chosen when an engine
  // starts; so each combination of purpose and correction gets its own
  // reader, started on first use. The tool uses two: quick without
  // dictionaries for the whole image, careful with them for crops. The
  // recognition level has no Tesseract counterpart beyond that; Debian's
  // English model is the only one, whatever the requested languages.
  enum class Purpose { WholeImage, Crop };
  TesseractReader& readerFor(Purpose purpose, const TextRequest& request) {
    const std::size_t index = (purpose == Purpose::Crop ? 2 : 0) + (request.usesLanguageCorrection ? 1 : 0);
    if (!readers_[index]) readers_[index] = std::make_unique<TesseractReader>(request.usesLanguageCorrection);
    return *readers_[index];
  }

  std::array<std::unique_ptr<TesseractReader>, 4> readers_;
};

}  // namespace

NormalizedRect normalizedFromPixels(double left, double top, double right, double bottom, double imageWidth,
                                    double imageHeight) {
  NormalizedRect rect;
  rect.x = left / imageWidth;
  rect.y = 1.0 - bottom / imageHeight;
  rect.width = std::max(0.0, right - left) / imageWidth;
  rect.height = std::max(0.0, bottom - top) / imageHeight;
  return rect;
}

}  // namespace linux_backend

std::unique_ptr<ImageAnalysis> makePlatformAnalysis() {
  try {
    return std::make_unique<linux_backend::LinuxAnalysis>();
  } catch (...) {
    return nullptr;
  }
}

}  // namespace grounding
