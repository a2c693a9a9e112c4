// Scripted stand-ins for the image-analysis platform, for tests of the logic.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "analysis.hpp"

namespace grounding::testing {

// An image of a given size whose pixel colours come from a function; it
// remembers every pixel read.
class FakeImage : public Image {
 public:
  using Colour = std::function<std::optional<Rgb>(std::int64_t x, std::int64_t y)>;

  FakeImage(std::int64_t width, std::int64_t height, Colour colour = {})
      : width_(width), height_(height), colour_(std::move(colour)) {}

  std::int64_t width() const override { return width_; }
  std::int64_t height() const override { return height_; }
  std::optional<Rgb> colorAt(std::int64_t x, std::int64_t y) const override {
    reads.emplace_back(x, y);
    if (!colour_) {
      return Rgb{1, 1, 1};
    }
    return colour_(x, y);
  }

  mutable std::vector<std::pair<std::int64_t, std::int64_t>> reads;

 private:
  std::int64_t width_;
  std::int64_t height_;
  Colour colour_;
};

// A crop cut by FakeAnalysis, remembering where it came from.
struct CropCall {
  std::int64_t x, y, width, height;
};

// Plays back scripted results: one image size for decode, one set of
// whole-image results, one text result per crop request in order.
class FakeAnalysis : public ImageAnalysis {
 public:
  std::optional<std::pair<std::int64_t, std::int64_t>> imageSize{{1000, 800}};
  FakeImage::Colour colour;
  std::optional<WholeImageResults> wholeImage{WholeImageResults{}};
  // Crops whose index is listed here cannot be cut.
  std::vector<std::size_t> uncuttableCrops;
  std::vector<std::optional<std::vector<TextLineObservation>>> cropText;

  std::vector<std::string> decodedPaths;
  std::vector<TextRequest> wholeImageRequests;
  std::vector<CropCall> crops;
  std::vector<TextRequest> cropRequests;

  std::unique_ptr<Image> decode(const std::string& path) override {
    decodedPaths.push_back(path);
    if (!imageSize) {
      return nullptr;
    }
    return std::make_unique<FakeImage>(imageSize->first, imageSize->second, colour);
  }

  std::optional<WholeImageResults> analyse(const Image&, const TextRequest& text, const RectangleRequest&,
                                           const ContourRequest&) override {
    wholeImageRequests.push_back(text);
    return wholeImage;
  }

  std::unique_ptr<Image> crop(const Image&, std::int64_t x, std::int64_t y, std::int64_t width,
                              std::int64_t height) override {
    const std::size_t index = crops.size();
    crops.push_back({x, y, width, height});
    for (std::size_t uncuttable : uncuttableCrops) {
      if (uncuttable == index) {
        return nullptr;
      }
    }
    return std::make_unique<FakeImage>(width, height);
  }

  std::optional<std::vector<TextLineObservation>> recognizeText(const Image&,
                                                                const TextRequest& request) override {
    const std::size_t index = cropRequests.size();
    cropRequests.push_back(request);
    if (index < cropText.size()) {
      return cropText[index];
    }
    return std::vector<TextLineObservation>{};
  }
};

// A line observation with a best candidate.
inline TextLineObservation line(std::string text, NormalizedRect box, float confidence = 0.5f) {
  return {box, RecognizedText{std::move(text), confidence}};
}

// The normalised rectangle of the pixel box (x, y, width, height), top-left
// origin, on an image of imageWidth × imageHeight pixels.
inline NormalizedRect normalised(double x, double y, double width, double height, double imageWidth,
                                 double imageHeight) {
  return {x / imageWidth, 1.0 - (y + height) / imageHeight, width / imageWidth, height / imageHeight};
}

}  // namespace grounding::testing
