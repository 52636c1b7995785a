// Speech recognition for the Linux dictation helper: CMU PocketSphinx with
// the US English model Debian installs under /usr/share/pocketsphinx/model.
#pragma once

#include <memory>
#include <string>

#include "tavric-app/dictation/helper.h"

namespace tavric_app::dictation {

inline constexpr const char* kModelDir = "/usr/share/pocketsphinx/model/en-us";

class PocketSphinx final : public Recognizer {
 public:
  explicit PocketSphinx(std::string model_dir = kModelDir);
  ~PocketSphinx() override;
  PocketSphinx(const PocketSphinx&) = delete;
  PocketSphinx& operator=(const PocketSphinx&) = delete;

  bool load(std::string& why) override;
  bool begin() override;
  void feed(std::span<const std::int16_t> samples) override;
  std::string finish() override;

 private:
  struct Engine;
  std::string model_dir_;
  std::unique_ptr<Engine> engine_;
};

}  // namespace tavric_app::dictation
