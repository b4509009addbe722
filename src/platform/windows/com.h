#pragma once
// Small COM helpers: an owning interface pointer, the per-thread COM start-up, and
// error texts for HRESULTs (the audio client's codes have no system message).

#include <windows.h>
#include <objbase.h>

#include <string>
#include <utility>

namespace voxhaven::platform::win {

template <class T>
class Com {
 public:
  Com() = default;
  explicit Com(T* p) : p_(p) {}
  Com(const Com& other) : p_(other.p_) {
    if (p_) p_->AddRef();
  }
  Com(Com&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Com& operator=(Com other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  ~Com() { reset(); }

  void reset() {
    if (p_) std::exchange(p_, nullptr)->Release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For out-parameters: releases what is held first.
  T** put() {
    reset();
    return &p_;
  }
  void** put_void() { return reinterpret_cast<void**>(put()); }

 private:
  T* p_ = nullptr;
};

// Makes COM usable on the calling thread (multithreaded apartment) for the thread's
// life; a thread that is already in an apartment keeps it.
void ensure_com();

// "{what}: {message} (0x{code})": the system's message, or the audio client's name
// for its own codes.
std::string hresult_text(HRESULT result);

}  // namespace voxhaven::platform::win
