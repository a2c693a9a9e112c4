// The macOS implementation of ImageAnalysis over the system frameworks:
// AppKit decodes files and reads pixel colours, Vision recognises text and
// finds rectangles and contours, CoreGraphics cuts crops.
//
// This file only translates. Every setting comes from the request values the
// logic passes in; every rectangle goes back exactly as Vision gives it, in the
// unit square of the analysed image with the origin at the bottom-left, and the
// logic turns it into pixels; observations keep Vision's order. Where a
// framework call fails, returns nothing or raises, the operation returns the
// "nothing" of the interface (in the 64-bit runtime a C++ catch (...) also
// catches Objective-C exceptions). Compiled with ARC; every operation drains
// its own autorelease pool, since a command-line run has no run loop to do it.
#import <AppKit/AppKit.h>
#import <CoreGraphics/CoreGraphics.h>
#import <Foundation/Foundation.h>
#import <Vision/Vision.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "analysis.hpp"

namespace grounding {
namespace {

// A decoded image: the bitmap whose pixels are read and the CGImage the
// requests run on, both of one pixel size.
class MacImage final : public Image {
 public:
  // Keeps the bitmap and takes a reference of its own on the image.
  MacImage(NSBitmapImageRep* bitmap, CGImageRef image) : bitmap_(bitmap), image_(CGImageRetain(image)) {}
  ~MacImage() override { CGImageRelease(image_); }
  MacImage(const MacImage&) = delete;
  MacImage& operator=(const MacImage&) = delete;

  std::int64_t width() const override { return static_cast<std::int64_t>(CGImageGetWidth(image_)); }
  std::int64_t height() const override { return static_cast<std::int64_t>(CGImageGetHeight(image_)); }

  // colorAtX:y: counts rows from the top, as the interface does.
  std::optional<Rgb> colorAt(std::int64_t x, std::int64_t y) const override {
    @autoreleasepool {
      try {
        if (x < 0 || y < 0 || x >= [bitmap_ pixelsWide] || y >= [bitmap_ pixelsHigh]) return std::nullopt;
        NSColor* const colour = [bitmap_ colorAtX:static_cast<NSInteger>(x) y:static_cast<NSInteger>(y)];
        NSColor* const rgb = [colour colorUsingColorSpace:[NSColorSpace deviceRGBColorSpace]];
        if (rgb == nil) return std::nullopt;
        return Rgb{[rgb redComponent], [rgb greenComponent], [rgb blueComponent]};
      } catch (...) {
        return std::nullopt;
      }
    }
  }

  CGImageRef cgImage() const { return image_; }

  // Wraps a CGImage (a crop) with a bitmap over the same pixels.
  static std::unique_ptr<Image> fromCGImage(CGImageRef image) {
    NSBitmapImageRep* const bitmap = [[NSBitmapImageRep alloc] initWithCGImage:image];
    if (bitmap == nil) return nullptr;
    return std::make_unique<MacImage>(bitmap, image);
  }

 private:
  NSBitmapImageRep* bitmap_;  // strong
  CGImageRef image_;
};

NormalizedRect normalized(CGRect rect) {
  return NormalizedRect{rect.origin.x, rect.origin.y, rect.size.width, rect.size.height};
}

// The bytes of a string in UTF-8; characters UTF-8 cannot hold (a lone
// surrogate) are replaced rather than dropping the line.
std::string utf8(NSString* string) {
  NSData* const data = [string dataUsingEncoding:NSUTF8StringEncoding allowLossyConversion:YES];
  if (data == nil || [data length] == 0) return {};
  return std::string(static_cast<const char*>([data bytes]), [data length]);
}

// A text request with the given settings; nil when a language name is not UTF-8.
VNRecognizeTextRequest* textRequest(const TextRequest& request) {
  VNRecognizeTextRequest* const text = [[VNRecognizeTextRequest alloc] init];
  switch (request.level) {
    case RecognitionLevel::Accurate:
      [text setRecognitionLevel:VNRequestTextRecognitionLevelAccurate];
      break;
    case RecognitionLevel::Fast:
      [text setRecognitionLevel:VNRequestTextRecognitionLevelFast];
      break;
  }
  [text setUsesLanguageCorrection:request.usesLanguageCorrection ? YES : NO];
  NSMutableArray<NSString*>* const languages = [NSMutableArray arrayWithCapacity:request.recognitionLanguages.size()];
  for (const std::string& language : request.recognitionLanguages) {
    NSString* const name = [[NSString alloc] initWithBytes:language.data()
                                                    length:language.size()
                                                  encoding:NSUTF8StringEncoding];
    if (name == nil) return nil;
    [languages addObject:name];
  }
  [text setRecognitionLanguages:languages];
  return text;
}

// The lines of a performed text request, with each line's best candidate.
std::vector<TextLineObservation> textLines(NSArray<VNRecognizedTextObservation*>* observations) {
  std::vector<TextLineObservation> lines;
  lines.reserve([observations count]);
  for (VNRecognizedTextObservation* observation in observations) {
    TextLineObservation line;
    line.boundingBox = normalized([observation boundingBox]);
    VNRecognizedText* const best = [[observation topCandidates:1] firstObject];
    if (best != nil) line.topCandidate = RecognizedText{utf8([best string]), [best confidence]};
    lines.push_back(std::move(line));
  }
  return lines;
}

// Every contour of one observation, in Vision's index order; one that cannot
// be fetched stays in its place without a box.
ContoursObservation contoursOf(VNContoursObservation* observation) {
  ContoursObservation contours;
  const NSInteger count = [observation contourCount];
  if (count > 0) contours.contours.reserve(static_cast<std::size_t>(count));
  for (NSInteger index = 0; index < count; ++index) {
    @autoreleasepool {
      NSError* error = nil;
      VNContour* const contour = [observation contourAtIndex:index error:&error];
      CGPathRef const path = contour != nil ? [contour normalizedPath] : nullptr;
      if (path == nullptr) {
        contours.contours.emplace_back(std::nullopt);
      } else {
        contours.contours.emplace_back(normalized(CGPathGetBoundingBox(path)));
      }
    }
  }
  return contours;
}

class MacAnalysis final : public ImageAnalysis {
 public:
  std::unique_ptr<Image> decode(const std::string& path) override {
    @autoreleasepool {
      try {
        NSString* const file = [[NSFileManager defaultManager] stringWithFileSystemRepresentation:path.c_str()
                                                                                           length:path.size()];
        if (file == nil || [file length] == 0) return nullptr;
        NSImage* const image = [[NSImage alloc] initWithContentsOfFile:file];
        if (image == nil) return nullptr;
        NSData* const tiff = [image TIFFRepresentation];
        if (tiff == nil) return nullptr;
        NSBitmapImageRep* const bitmap = [[NSBitmapImageRep alloc] initWithData:tiff];
        if (bitmap == nil) return nullptr;
        CGImageRef const cgImage = [bitmap CGImage];
        if (cgImage == nullptr) return nullptr;
        // The pixels read and the pixels analysed must be the same grid.
        if (static_cast<NSInteger>(CGImageGetWidth(cgImage)) != [bitmap pixelsWide] ||
            static_cast<NSInteger>(CGImageGetHeight(cgImage)) != [bitmap pixelsHigh]) {
          return nullptr;
        }
        return std::make_unique<MacImage>(bitmap, cgImage);
      } catch (...) {
        return nullptr;
      }
    }
  }

  std::optional<WholeImageResults> analyse(const Image& image, const TextRequest& text,
                                           const RectangleRequest& rectangles,
                                           const ContourRequest& contours) override {
    const auto* macImage = dynamic_cast<const MacImage*>(&image);
    if (macImage == nullptr) return std::nullopt;
    @autoreleasepool {
      try {
        VNRecognizeTextRequest* const textLinesRequest = textRequest(text);
        if (textLinesRequest == nil) return std::nullopt;

        VNDetectRectanglesRequest* const rectangleRequest = [[VNDetectRectanglesRequest alloc] init];
        [rectangleRequest setMaximumObservations:static_cast<NSUInteger>(rectangles.maximumObservations)];
        [rectangleRequest setMinimumSize:static_cast<float>(rectangles.minimumSize)];
        [rectangleRequest setMinimumAspectRatio:static_cast<VNAspectRatio>(rectangles.minimumAspectRatio)];
        [rectangleRequest setMaximumAspectRatio:static_cast<VNAspectRatio>(rectangles.maximumAspectRatio)];
        [rectangleRequest setQuadratureTolerance:static_cast<VNDegrees>(rectangles.quadratureTolerance)];

        VNDetectContoursRequest* const contourRequest = [[VNDetectContoursRequest alloc] init];
        [contourRequest setMaximumImageDimension:static_cast<NSUInteger>(contours.maximumImageDimension)];
        [contourRequest setContrastAdjustment:static_cast<float>(contours.contrastAdjustment)];

        VNImageRequestHandler* const handler = [[VNImageRequestHandler alloc] initWithCGImage:macImage->cgImage()
                                                                                      options:@{}];
        NSError* error = nil;
        if (![handler performRequests:@[ textLinesRequest, rectangleRequest, contourRequest ] error:&error]) {
          return std::nullopt;
        }

        WholeImageResults results;
        if (NSArray<VNRecognizedTextObservation*>* const lines = [textLinesRequest results]) {
          results.text = textLines(lines);
        }
        if (NSArray<VNRectangleObservation*>* const found = [rectangleRequest results]) {
          results.rectangles.emplace();
          results.rectangles->reserve([found count]);
          for (VNRectangleObservation* observation in found) {
            results.rectangles->push_back(RectangleObservation{normalized([observation boundingBox])});
          }
        }
        if (NSArray<VNContoursObservation*>* const found = [contourRequest results]) {
          results.contours.emplace();
          for (VNContoursObservation* observation in found) results.contours->push_back(contoursOf(observation));
        }
        return results;
      } catch (...) {
        return std::nullopt;
      }
    }
  }

  std::unique_ptr<Image> crop(const Image& image, std::int64_t x, std::int64_t y, std::int64_t width,
                              std::int64_t height) override {
    const auto* macImage = dynamic_cast<const MacImage*>(&image);
    if (macImage == nullptr) return nullptr;
    @autoreleasepool {
      try {
        const CGRect area = CGRectMake(static_cast<CGFloat>(x), static_cast<CGFloat>(y), static_cast<CGFloat>(width),
                                       static_cast<CGFloat>(height));
        CGImageRef const cropped = CGImageCreateWithImageInRect(macImage->cgImage(), area);
        if (cropped == nullptr) return nullptr;
        // The framework clips a rectangle that reaches outside the image; the
        // interface promises exactly the rectangle asked for, or nothing.
        std::unique_ptr<Image> result;
        if (static_cast<std::int64_t>(CGImageGetWidth(cropped)) == width &&
            static_cast<std::int64_t>(CGImageGetHeight(cropped)) == height) {
          result = MacImage::fromCGImage(cropped);
        }
        CGImageRelease(cropped);
        return result;
      } catch (...) {
        return nullptr;
      }
    }
  }

  std::optional<std::vector<TextLineObservation>> recognizeText(const Image& image,
                                                                const TextRequest& request) override {
    const auto* macImage = dynamic_cast<const MacImage*>(&image);
    if (macImage == nullptr) return std::nullopt;
    @autoreleasepool {
      try {
        VNRecognizeTextRequest* const text = textRequest(request);
        if (text == nil) return std::nullopt;
        VNImageRequestHandler* const handler = [[VNImageRequestHandler alloc] initWithCGImage:macImage->cgImage()
                                                                                      options:@{}];
        NSError* error = nil;
        if (![handler performRequests:@[ text ] error:&error]) return std::nullopt;
        return textLines([text results]);
      } catch (...) {
        return std::nullopt;
      }
    }
  }
};

}  // namespace

std::unique_ptr<ImageAnalysis> makePlatformAnalysis() {
  try {
    return std::make_unique<MacAnalysis>();
  } catch (...) {
    return nullptr;
  }
}

}  // namespace grounding
