#include "tavric-app/dictation/pocketsphinx_recognizer.h"

#include <pocketsphinx.h>

#include <filesystem>

namespace tavric_app::dictation {

struct PocketSphinx::Engine {
  cmd_ln_t* config = nullptr;
  ps_decoder_t* decoder = nullptr;
  ~Engine() {
    if (decoder != nullptr) ps_free(decoder);
    if (config != nullptr) cmd_ln_free_r(config);
  }
};

PocketSphinx::PocketSphinx(std::string model_dir) : model_dir_(std::move(model_dir)) {}
PocketSphinx::~PocketSphinx() = default;

bool PocketSphinx::load(std::string& why) {
  const std::filesystem::path dir(model_dir_);
  const std::string hmm = (dir / "en-us").string();
  const std::string lm = (dir / "en-us.lm.bin").string();
  const std::string dict = (dir / "cmudict-en-us.dict").string();
  std::error_code ec;
  if (!std::filesystem::exists(hmm, ec) || !std::filesystem::exists(lm, ec) || !std::filesystem::exists(dict, ec)) {
    why = "the speech model is not installed (" + model_dir_ + ")";
    return false;
  }
  auto engine = std::make_unique<Engine>();
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): the library's own argument list
  engine->config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(), "-dict", dict.c_str(),
                               "-logfn", "/dev/null", nullptr);
  if (engine->config == nullptr) {
    why = "the speech model's settings were refused";
    return false;
  }
  engine->decoder = ps_init(engine->config);
  if (engine->decoder == nullptr) {
    why = "the speech model could not be loaded";
    return false;
  }
  engine_ = std::move(engine);
  return true;
}

bool PocketSphinx::begin() { return engine_ && ps_start_utt(engine_->decoder) >= 0; }

void PocketSphinx::feed(std::span<const std::int16_t> samples) {
  if (engine_ && !samples.empty()) ps_process_raw(engine_->decoder, samples.data(), samples.size(), FALSE, FALSE);
}

std::string PocketSphinx::finish() {
  if (!engine_) return {};
  ps_end_utt(engine_->decoder);
  std::int32_t score = 0;
  const char* hyp = ps_get_hyp(engine_->decoder, &score);
  return hyp != nullptr ? std::string(hyp) : std::string();
}

}  // namespace tavric_app::dictation
