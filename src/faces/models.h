// The two face models on ONNX Runtime: one session per model, loaded once per scan from the bytes
// embedded in the program and shared read-only by the scan's workers (Run is safe from several
// threads at once).
#pragma once

#include "core/result.h"
#include "faces/detect.h"

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace velmora {

struct FaceModelsImpl;

struct FaceModels {
    // The detector's output names, in the model's output order.
    std::vector<std::string> detector_outputs;
    std::shared_ptr<FaceModelsImpl> impl;
};

// True when this build embeds both models.
bool face_models_embedded();

// "face models not included in this build", in the interface language.
std::string face_models_missing_text();

// Loads the embedded models; each session runs its operators on `intra_threads` threads (at least 1).
// The error is ONNX Runtime's own text, or face_models_missing_text(). Any thread.
Result<FaceModels> load_face_models(int intra_threads);

// The same from model bytes in memory (tests and benchmarks).
Result<FaceModels> load_face_models_from(std::span<const std::byte> detector,
                                         std::span<const std::byte> signature, int intra_threads);

// Runs the detector on a 1 x 3 x 640 x 640 input; returns every output by name. Any thread, several
// at once.
Result<DetectorOutputs> run_detector(const FaceModels& models, const std::vector<float>& input);

// Runs the signature model on a 1 x 3 x 112 x 112 input; returns its first output. Any thread.
Result<std::vector<float>> run_signature(const FaceModels& models, const std::vector<float>& input);

} // namespace velmora
