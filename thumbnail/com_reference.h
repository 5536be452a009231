// Owners for the references that stillgrab holds: one interface reference count each, or
// one bitmap. Declared in creation order, they are freed in the reverse order on every
// path out of the scope that holds them.
#pragma once

#include "win32.h"
#include "win32_imaging.h"

template <class Interface>
class ComReference {
 public:
  ComReference() = default;
  ComReference(const ComReference&) = delete;
  ComReference& operator=(const ComReference&) = delete;
  ~ComReference() {
    if (pointer_ != nullptr) pointer_->Release();
  }

  Interface* operator->() const { return pointer_; }
  Interface* get() const { return pointer_; }
  // Where a call that creates the object stores it. Used once, while still null.
  Interface** Receive() { return &pointer_; }
  void** ReceiveAny() { return reinterpret_cast<void**>(&pointer_); }

 private:
  Interface* pointer_ = nullptr;
};

class BitmapReference {
 public:
  BitmapReference() = default;
  BitmapReference(const BitmapReference&) = delete;
  BitmapReference& operator=(const BitmapReference&) = delete;
  ~BitmapReference() {
    if (bitmap_ != nullptr) DeleteObject(bitmap_);
  }

  HBITMAP get() const { return bitmap_; }
  HBITMAP* Receive() { return &bitmap_; }

 private:
  HBITMAP bitmap_ = nullptr;
};
