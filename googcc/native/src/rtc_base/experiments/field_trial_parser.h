// Typed parameters read from one field trial's value.
//
// A value is a comma-separated list of tokens, each "key" or "key:value"
// (only the first ":" separates; the value may hold more). ParseFieldTrial
// hands each token to the parameter registered under its key. A refused or
// unknown value never fails loudly: the parameter keeps its default and a
// warning is logged.
//
//   FieldTrialFlag enabled("Enabled");
//   FieldTrialParameter<double> factor("factor", 0.85);
//   ParseFieldTrial({&enabled, &factor}, trials.Lookup("WebRTC-Something"));
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace webrtc {

class FieldTrialParameterInterface {
 public:
  virtual ~FieldTrialParameterInterface() = default;
  std::string_view key() const { return key_; }

 protected:
  explicit FieldTrialParameterInterface(std::string_view key) : key_(key) {}
  FieldTrialParameterInterface(const FieldTrialParameterInterface&) = default;
  FieldTrialParameterInterface& operator=(const FieldTrialParameterInterface&) = default;

  // Reads `value` (absent for a token without ":"); false refuses it and
  // leaves the parameter unchanged.
  virtual bool Parse(std::optional<std::string> value) = 0;
  // Called on every given parameter once the whole value has been read.
  virtual void ParseDone() {}

  // Parameters registered under their own keys in place of this one.
  std::vector<FieldTrialParameterInterface*> sub_parameters_;

 private:
  friend void ParseFieldTrial(std::initializer_list<FieldTrialParameterInterface*> fields,
                              std::string_view trial_string);

  std::string key_;
  bool used_ = false;
};

// Parses `trial_string` into `fields`; see the header comment for the rules.
void ParseFieldTrial(std::initializer_list<FieldTrialParameterInterface*> fields, std::string_view trial_string);

// The typed readers. Each returns nothing when the text is refused.
template <typename T>
std::optional<T> ParseTypedParameter(std::string_view text);

template <>
std::optional<bool> ParseTypedParameter<bool>(std::string_view text);
template <>
std::optional<double> ParseTypedParameter<double>(std::string_view text);
template <>
std::optional<int> ParseTypedParameter<int>(std::string_view text);
template <>
std::optional<unsigned> ParseTypedParameter<unsigned>(std::string_view text);
template <>
std::optional<std::string> ParseTypedParameter<std::string>(std::string_view text);
template <>
std::optional<std::optional<int>> ParseTypedParameter<std::optional<int>>(std::string_view text);
template <>
std::optional<std::optional<double>> ParseTypedParameter<std::optional<double>>(std::string_view text);
template <>
std::optional<std::optional<unsigned>> ParseTypedParameter<std::optional<unsigned>>(std::string_view text);

// A parameter with a default value.
template <typename T>
class FieldTrialParameter : public FieldTrialParameterInterface {
 public:
  FieldTrialParameter(std::string_view key, T default_value)
      : FieldTrialParameterInterface(key), value_(std::move(default_value)) {}
  T Get() const { return value_; }
  operator T() const { return Get(); }
  const T* operator->() const { return &value_; }
  void SetForTest(T value) { value_ = std::move(value); }

 protected:
  bool Parse(std::optional<std::string> text) override {
    if (!text) return false;
    std::optional<T> parsed = ParseTypedParameter<T>(*text);
    if (!parsed) return false;
    value_ = std::move(*parsed);
    return true;
  }

 private:
  T value_;
};

// A parameter whose accepted values lie within inclusive bounds.
template <typename T>
class FieldTrialConstrained : public FieldTrialParameterInterface {
 public:
  FieldTrialConstrained(std::string_view key, T default_value, std::optional<T> lower_limit,
                        std::optional<T> upper_limit)
      : FieldTrialParameterInterface(key),
        value_(default_value),
        lower_limit_(lower_limit),
        upper_limit_(upper_limit) {}
  T Get() const { return value_; }
  operator T() const { return Get(); }

 protected:
  bool Parse(std::optional<std::string> text) override {
    if (!text) return false;
    std::optional<T> parsed = ParseTypedParameter<T>(*text);
    if (!parsed) return false;
    if (lower_limit_ && *parsed < *lower_limit_) return false;
    if (upper_limit_ && *parsed > *upper_limit_) return false;
    value_ = *parsed;
    return true;
  }

 private:
  T value_;
  std::optional<T> lower_limit_;
  std::optional<T> upper_limit_;
};

// A parameter that may be absent; a key given without value clears it.
template <typename T>
class FieldTrialOptional : public FieldTrialParameterInterface {
 public:
  explicit FieldTrialOptional(std::string_view key) : FieldTrialParameterInterface(key) {}
  FieldTrialOptional(std::string_view key, std::optional<T> default_value)
      : FieldTrialParameterInterface(key), value_(default_value) {}
  std::optional<T> GetOptional() const { return value_; }
  const T& Value() const { return value_.value(); }
  const T& operator*() const { return value_.value(); }
  const T* operator->() const { return &value_.value(); }
  explicit operator bool() const { return value_.has_value(); }

 protected:
  bool Parse(std::optional<std::string> text) override {
    if (!text) {
      value_.reset();
      return true;
    }
    std::optional<T> parsed = ParseTypedParameter<T>(*text);
    if (!parsed) return false;
    value_ = std::move(*parsed);
    return true;
  }

 private:
  std::optional<T> value_;
};

// A switch: its key alone turns it on; "true"/"1"/"false"/"0" set it.
class FieldTrialFlag : public FieldTrialParameterInterface {
 public:
  explicit FieldTrialFlag(std::string_view key, bool default_value = false)
      : FieldTrialParameterInterface(key), value_(default_value) {}
  bool Get() const { return value_; }
  operator bool() const { return value_; }

 protected:
  bool Parse(std::optional<std::string> text) override;

 private:
  bool value_;
};

}  // namespace webrtc
