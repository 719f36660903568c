/*
 * Loads a face detector model and a face signature model from byte spans into ONNX Runtime
 * sessions that share one process-wide environment, records their input and output names, and runs
 * float32 tensors through them. load_face_models_from (or load_face_models) must succeed before
 * run_detector or run_signature is called. The returned FaceModels holds the sessions behind a
 * shared pointer, so its copies share them. Runtime exceptions are caught and returned as
 * failures.
 */
#include "faces/models.h"

#include "core/lang.h"

#include <onnxruntime_cxx_api.h>

#include <array>
#include <exception>
#include <mutex>

#ifdef VELMORA_FACE_MODELS
extern "C" {
// Start and end addresses of each embedded model; a model's size is its end minus its begin.
extern const unsigned char velmora_face_detector_begin[];
extern const unsigned char velmora_face_detector_end[];
extern const unsigned char velmora_face_signature_begin[];
extern const unsigned char velmora_face_signature_end[];
}
#endif

namespace velmora {

// Both sessions start null and are filled by load_face_models_from. The input names are kept as
// strings so that each run can pass their C strings.
struct FaceModelsImpl {
    Ort::Session detector{nullptr};
    Ort::Session signature{nullptr};
    std::vector<std::string> signature_outputs;
    std::string detector_input;
    std::string signature_input;
};

namespace {

// One runtime environment for the process, created on first use and never destroyed: a scan may
// still hold its sessions when the process exits, and the environment must outlive them.
Ort::Env& ort_env() {
    static Ort::Env* env = new Ort::Env(ORT_LOGGING_LEVEL_ERROR, "velmora");
    return *env;
}

// Operators run sequentially with one inter-op thread; an intra_threads of zero or less is raised
// to 1.
Ort::Session open_session(std::span<const std::byte> model, int intra_threads) {
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(std::max(1, intra_threads));
    options.SetInterOpNumThreads(1);
    options.SetExecutionMode(ExecutionMode::ORT_SEQUENTIAL);
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    return Ort::Session(ort_env(), model.data(), model.size(), options);
}

// Each name is copied into a std::string because the allocated name is freed when its holder goes
// out of scope at the end of the statement.
std::vector<std::string> output_names(const Ort::Session& session) {
    Ort::AllocatorWithDefaultOptions allocator;
    std::vector<std::string> names;
    for (std::size_t i = 0; i < session.GetOutputCount(); ++i)
        names.emplace_back(session.GetOutputNameAllocated(i, allocator).get());
    return names;
}

// Only input 0 is read, since each model is fed a single tensor.
std::string input_name(const Ort::Session& session) {
    Ort::AllocatorWithDefaultOptions allocator;
    return session.GetInputNameAllocated(0, allocator).get();
}

// The element count must match the product of `shape`, for example 1*3*112*112 = 37,632 floats for
// the signature model. The tensor wraps the vector's buffer without copying it, and the buffer
// lives until Run returns.
std::vector<Ort::Value> run(Ort::Session& session, const std::string& input_name,
                            const std::vector<float>& input, std::array<std::int64_t, 4> shape,
                            const std::vector<std::string>& outputs) {
    Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    // The runtime only reads the input buffer.
    Ort::Value tensor = Ort::Value::CreateTensor<float>(memory, const_cast<float*>(input.data()),
                                                        input.size(), shape.data(), shape.size());
    const char* in_names[] = {input_name.c_str()};
    std::vector<const char*> out_names;
    for (const auto& name : outputs)
        out_names.push_back(name.c_str());
    // The values come back in the order of `outputs`.
    return session.Run(Ort::RunOptions{nullptr}, in_names, &tensor, 1, out_names.data(), out_names.size());
}

// The throw is caught by the caller's catch block, which turns it into a failure.
std::vector<float> float_values(const Ort::Value& value) {
    const auto info = value.GetTensorTypeAndShapeInfo();
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
        throw Ort::Exception("output is not float32", ORT_INVALID_ARGUMENT);
    const float* data = value.GetTensorData<float>();
    return std::vector<float>(data, data + info.GetElementCount());
}

} // namespace

bool face_models_embedded() {
#ifdef VELMORA_FACE_MODELS
    return true;
#else
    return false;
#endif
}

std::string face_models_missing_text() {
    return msg("modèles de visages absents de cette version", "face models not included in this build");
}

Result<FaceModels> load_face_models_from(std::span<const std::byte> detector,
                                         std::span<const std::byte> signature, int intra_threads) {
    // A model whose end equals its begin gives an empty span and lands here.
    if (detector.empty() || signature.empty())
        return fail(face_models_missing_text());
    try {
        auto impl = std::make_shared<FaceModelsImpl>();
        impl->detector = open_session(detector, intra_threads);
        impl->signature = open_session(signature, intra_threads);
        impl->detector_input = input_name(impl->detector);
        impl->signature_input = input_name(impl->signature);
        impl->signature_outputs = output_names(impl->signature);
        // run_signature calls front() on this list, so an empty list is refused here, while
        // loading.
        if (impl->signature_outputs.empty())
            return fail("signature model has no output");
        FaceModels models;
        // Kept outside the impl so run_detector can request every detector output in model order.
        models.detector_outputs = output_names(impl->detector);
        models.impl = std::move(impl);
        return models;
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

Result<FaceModels> load_face_models(int intra_threads) {
#ifdef VELMORA_FACE_MODELS
    auto bytes = [](const unsigned char* begin, const unsigned char* end) {
        return std::span<const std::byte>(reinterpret_cast<const std::byte*>(begin),
                                          static_cast<std::size_t>(end - begin));
    };
    return load_face_models_from(bytes(velmora_face_detector_begin, velmora_face_detector_end),
                                 bytes(velmora_face_signature_begin, velmora_face_signature_end),
                                 intra_threads);
#else
    (void)intra_threads;
    return fail(face_models_missing_text());
#endif
}

Result<DetectorOutputs> run_detector(const FaceModels& models, const std::vector<float>& input) {
    try {
        // The input shape is 1 x 3 x kDetectorSide x kDetectorSide, and every detector output is
        // requested.
        auto values = run(models.impl->detector, models.impl->detector_input, input,
                          {1, 3, kDetectorSide, kDetectorSide}, models.detector_outputs);
        DetectorOutputs outputs;
        // Values are paired with names by position, and the loop stops at the shorter of the two
        // lists.
        for (std::size_t i = 0; i < values.size() && i < models.detector_outputs.size(); ++i)
            outputs[models.detector_outputs[i]] = float_values(values[i]);
        return outputs;
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

Result<std::vector<float>> run_signature(const FaceModels& models, const std::vector<float>& input) {
    try {
        // Only the first output is requested, and it is the one returned.
        std::vector<std::string> first{models.impl->signature_outputs.front()};
        auto values =
            run(models.impl->signature, models.impl->signature_input, input, {1, 3, 112, 112}, first);
        if (values.empty())
            return fail("no output");
        return float_values(values.front());
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

} // namespace velmora
