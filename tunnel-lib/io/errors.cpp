/*
 * Provides one error category whose codes are indexes into a growing list of texts. Errc values
 * index it directly, while other texts are interned on first use and get the next free index. A
 * lock guards the list, because interning may reallocate it while another thread reads a message.
 */
#include "tunnel-lib/io/errors.h"

#include <mutex>
#include <vector>

namespace trllib::io {
namespace {

class IoCategory final : public boost::system::error_category {
 public:
  // The order must match Errc: kCorrupt is 2 and finds its text at index 2. The first newly
  // interned text gets 6.
  IoCategory()
      : texts_{"",
               "unexpected EOF",
               "snappy: corrupt input",
               "snappy: unsupported input",
               "cipher failure",
               "use of recycled stream"} {}

  const char* name() const noexcept override { return "trllib.io"; }

  std::string message(int ev) const override {
    std::lock_guard lock(mu_);
    if (ev <= 0 || static_cast<std::size_t>(ev) >= texts_.size()) return "unknown stream error";
    return texts_[ev];
  }

  int Intern(const std::string& text) {
    std::lock_guard lock(mu_);
    // Starts at 1 because code 0 means success.
    for (std::size_t i = 1; i < texts_.size(); ++i) {
      if (texts_[i] == text) return static_cast<int>(i);
    }
    texts_.push_back(text);
    return static_cast<int>(texts_.size() - 1);
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> texts_;
};

IoCategory& TheCategory() {
  static auto* category = new IoCategory;  // never destroyed: codes may outlive static teardown
  return *category;
}

}  // namespace

const boost::system::error_category& Category() { return TheCategory(); }

boost::system::error_code MakeErrorCode(Errc e) { return {static_cast<int>(e), TheCategory()}; }

boost::system::error_code MakeErrorCode(const std::string& text) {
  return {TheCategory().Intern(text), TheCategory()};
}

}  // namespace trllib::io
