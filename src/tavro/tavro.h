// The C++ interface of TavroApi: what the tool, the Python module, the fuzz targets and the
// benchmarks call. It names, under tavro::, what the layers below offer a caller (the record of
// an image, template reading and writing, matching and 1:N search, template files, image files
// and drawing, the stage observer), with the few functions of its own that those callers share
// (the security level check, the template loaded from a path). The C exports (tavroapi.h) wrap
// the same engine for everyone else.
//
// The names are the engine's own: tavro::MinutiaSet is templates::MinutiaSet, tavro::Gallery is
// match::Gallery. Everything outside tavro::stages is what a caller builds on; tavro::stages at
// the end is not.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/image.h"
#include "base/memory.h"
#include "base/stage_observer.h"
#include "base/status.h"
#include "base/threads.h"
#include "base/version.h"
#include "enhance/constants.h"
#include "enhance/enhance.h"
#include "extract/extract.h"
#include "io/draw.h"
#include "io/extraction.h"
#include "io/image_io.h"
#include "io/inspect.h"
#include "io/minutia_truth.h"
#include "io/record_editions.h"
#include "io/singular_class.h"
#include "io/synth_truth.h"
#include "io/template_source.h"
#include "io/template_views.h"
#include "match/identify.h"
#include "match/match.h"
#include "ridges/ridges.h"
#include "synth/synth.h"
#include "templates/templates.h"

namespace tavro {

// --- Results -------------------------------------------------------------------------------
// Every operation reports a Status (base/status.h, in tavro:: itself): ok, or why it failed; its
// value is the code the exports give (toCode).

// --- Images --------------------------------------------------------------------------------
// Image files read as 8-bit grey (PNG, BMP, JPEG, PGM/PPM, TIFF), pictures written as PNG,
// whole files written.
using io::GreyImage;
using io::looksLikeImage;
using io::readImage;
using io::encodePicture;
using io::kPictureExtensions;
using io::pictureFormatFor;
using io::PictureFormat;
using io::writeFile;
using io::writePng;

// --- Extraction ----------------------------------------------------------------------------
// The ISO record of a grey image, as the exports make it; an optional StageObserver
// (base/stage_observer.h: StageObserver, StageId, StageData, StageDumpWriter, Diagnostics) sees
// every stage's result and the extraction's notes.
using io::ExtractedRecord;
using io::extractionError;
using io::extractionErrorDetailed;
using io::extractRecord;

// The image sizes the extraction takes.
using enhance::extractionSizeSupported;
using enhance::kMaxBlocks;
using enhance::kMaxPaddedSide;
using enhance::kMinImageSide;

// The finger test of the extraction, measured on a caller's image.
using enhance::FingerPresence;
using extract::measureImageFingerPresence;

// --- Template reading ----------------------------------------------------------------------
using templates::isAccepted;
using templates::kBuiltInScrambleKeys;
using templates::kMinutiaSetCapacity;
using templates::kNoQuality;
using templates::kUnknownSize;
using templates::MinutiaSet;
using templates::readTemplate;
using templates::ReaderOutcome;
using templates::ScrambleKeys;

// The byte of an ISO record that holds its minutia count, and the length of a record of n
// minutiae.
using templates::isoRecordBytes;
using templates::kIsoCountOffset;

// What the tool and the Python package show of a template: outcome names, refusal reasons, the
// report of `tavro inspect`.
using io::inspectTemplate;
using io::outcomeName;
using io::outcomeWithNumber;
using io::refusalReason;
using io::TemplateReport;

// --- Standard records of every edition ---------------------------------------------------
// ISO/IEC 19794-2 of 2005 and 2011, ANSI INCITS 378 of 2004 and 2009: decoded by structure,
// written in any edition, and converted on reading into the record the template reader reads
// rightly (readableTemplate), which the tool and the Python package do for every template.
using templates::convertEdition;
using templates::decodeStandardRecord;
using templates::describeFault;
using templates::Edition;
using templates::editionFromName;
using templates::editionName;
using templates::EditionReading;
using templates::encodeStandardRecord;
using templates::ExtendedBlock;
using templates::FingerView;
using templates::kEditions;
using templates::matcherRecord;
using templates::RecordFault;
using templates::StandardConversion;
using templates::StandardDecode;
using templates::StandardEncode;
using templates::StandardMinutia;
using templates::StandardRecord;
using templates::standardName;
using io::convertTemplate;
using io::describeStandardRecord;
using io::ReadableTemplate;
using io::readableTemplate;

// --- Template writing ----------------------------------------------------------------------
using templates::CompactEncoding;
using templates::CompactFit;
using templates::encodeCompact;
using templates::encodeCompactScrambled;
using templates::kCompactFrame;         // a compact template's frame: coordinates 1 .. 254
using templates::kCompactMaxMinutiae;   // and the minutiae it holds
using templates::encodeIso;
using templates::encodeIsoScrambled;

// --- Template files ------------------------------------------------------------------------
// templates/template_files.h declares them in tavro:: itself: RecordKind, readTemplateFile,
// loadTemplateFile, saveTemplateFile, TemplateFileRead, FileRefusal, describeRefusal and the
// length bounds.

// A template from a path: a template file's bytes, or an image extracted on the fly.
using io::ImageProbe;
using io::LoadedTemplate;
using io::loadTemplate;

// --- Matching ------------------------------------------------------------------------------
using match::matchTemplates;
using match::matchTemplatesAllOrientations;
using match::MatchWorkspace;
using match::TemplateMatch;

// A template read once for many matches, and the match of two such reads.
using match::matchRead;
using match::PairEntry;
using match::ReadSet;
using match::ReadTemplate;
using match::readForMatching;

// --- 1:N search ----------------------------------------------------------------------------
using match::Candidate;
using match::Gallery;
using match::GalleryLayout;
using match::SearchOptions;
using match::searchThreads;

// --- Security levels -----------------------------------------------------------------------
// Level 1 is the strictest (the highest threshold), level 8 the most lenient.
inline constexpr std::int32_t kStrictestSecurityLevel = 1;
inline constexpr std::int32_t kMostLenientSecurityLevel = 8;

// The decision threshold of a level (the exports look at its low 16 bits only), or
// kBadSecurityLevel.
using match::kBadSecurityLevel;
using match::securityThreshold;

// Why a security level is refused ("security level 9 is outside 1..8"), or empty for a level of
// 1..8. The tool and the Python package take no other levels, whatever their low 16 bits.
[[nodiscard]] std::string checkSecurityLevel(std::int32_t level);

// --- Synthetic fingerprints --------------------------------------------------------------
// tavro::synth (synth/synth.h): makeMaster and makeImpression, the same bytes for the same
// (seed, finger, impression) everywhere. Their ground truth as JSON, the images as grey PNG,
// and the extraction measured against the true minutiae.
using io::classFromName;
using io::encodeGreyPng;
using io::kSynthDpi;
using io::kTruthFormat;
using io::kTruthVersion;
using io::readTruth;
using io::readTruthText;
using io::truthJson;
using io::truthText;

using io::angleDifference;
using io::compareMinutiae;
using io::MinutiaAgreement;
using io::MinutiaTolerance;
using io::PlacedMinutia;
using io::recordMinutiae;

// A print's class found again from the singular points its extraction detects.
using io::classOfSingularPoints;
using io::DetectedSingularPoints;
using io::detectSingularPoints;
using io::kTentedAcrossShare;

// An impression's true minutiae, as compareMinutiae takes them.
[[nodiscard]] std::vector<PlacedMinutia> trueMinutiae(const synth::Impression& imp);

// The impression's image as the extraction takes it.
[[nodiscard]] GreyImage impressionImage(const synth::Impression& imp);

// The impression extracted through the library's extractor and its minutiae compared with the
// true ones: the extraction's code and record, and the agreement (empty unless the code is ok).
struct MeasuredExtraction {
  ExtractedRecord extracted;
  MinutiaAgreement agreement;
};
[[nodiscard]] MeasuredExtraction measureExtraction(const synth::Impression& imp,
                                                   const MinutiaTolerance& tolerance = {});

// --- Drawing -------------------------------------------------------------------------------
using io::drawMinutiae;
using io::writeOverlay;

}  // namespace tavro

// --- The engine's stages one by one ----------------------------------------------------------
// For the benchmarks and fuzz targets, and the tool's enhance and detect commands: the stages of
// the extraction and the template layer's pieces, each by itself. Not a stable interface: it
// follows the engine.
namespace tavro::stages {

// The extraction up to the enhancement, and the extraction with its connection handle.
using extract::EnhancementImages;
using extract::extractIsoTemplate;
using extract::prepareEnhancement;

// Enhancement.
using enhance::boxMean;
using enhance::centreOnCanvas;
using enhance::cleanMask;
using enhance::EnhanceBuffers;
using enhance::enhanceImage;
using enhance::estimateBlockOrientation;
using enhance::ExtractionSizes;
using enhance::extractionSizes;
using enhance::kBackground;
using enhance::keepLargestRegion;
using enhance::kForeground;
using enhance::maskByStrength;
using enhance::measureFingerPresence;
using enhance::normaliseGrey;
using enhance::refineOrientation;
using enhance::resampleBicubic;
using enhance::segmentBlocks;
using enhance::smoothOrientation;
using enhance::GradientCellGrid;
using enhance::GradientCells;
using enhance::sobelGradientCells;

// The ridge stages: period, filters, binarisation, thinning and the minutiae detection.
using ridges::binariseRidges;
using ridges::breakDiagonalPairs;
using ridges::estimateRidgePeriod;
using ridges::filterAcrossRidges;
using ridges::smoothAlongRidges;
using ridges::thinRidges;
using ridges::kDetectionArrayRoom;
using ridges::kDetectionCodeRoom;
using ridges::minutiaeDetection;
using ridges::periodSamplingTable;

// The template layouts.
using templates::kAnsiBlockOffset;
using templates::kAnsiCountOffset;
using templates::kAnsiWidthOffset;
using templates::kAnsiXResolutionLow;
using templates::kAnsiYResolutionLow;
using templates::kCompactBytes;
using templates::kCompactMaxMinutiae;
using templates::kCompactSignature;
using templates::kCompactSignatureBytes;
using templates::kFormatLetters;
using templates::kIsoBlockOffset;
using templates::kIsoHeightOffset;
using templates::kIsoRecordMaxMinutiae;
using templates::kIsoWidthOffset;
using templates::kIsoXResolutionLow;
using templates::kIsoYResolutionLow;
using templates::kMinutiaEntryBytes;
using templates::kStandardResolution;
using templates::kXHighMask;

// Scrambling and the turns of an ISO record.
using templates::rotateHalfTurn;
using templates::rotateQuarterTurn;
using templates::scrambleCompact;
using templates::scrambleMinutiae;
using templates::unscrambleMinutiae;

// The matcher core on two minutia sets.
using match::matchMinutiaSets;

// base/bytes.h and base/memory.h, in tavro:: itself: the big-endian fields (readBe16, writeBe32
// ...) and the working buffers (WorkBuffer, HeapBuffer).

}  // namespace tavro::stages
