// Shared ownership through a count kept inside the object: one pointer wide, and no control
// block to allocate beside it. The object's type supplies intrusiveRetain and intrusiveRelease
// (found by argument-dependent lookup); an object starts with no references.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

namespace vantrel {

template <typename T> class IntrusiveRef {
public:
  IntrusiveRef() noexcept = default;
  IntrusiveRef(std::nullptr_t) noexcept {}
  // Adds a reference to an object made for intrusive counting.
  explicit IntrusiveRef(T* object) noexcept : _object(object) {
    if (_object) intrusiveRetain(_object);
  }
  IntrusiveRef(const IntrusiveRef& other) noexcept : IntrusiveRef(other._object) {}
  IntrusiveRef(IntrusiveRef&& other) noexcept : _object(std::exchange(other._object, nullptr)) {}
  template <typename U>
  requires std::is_convertible_v<U*, T*> IntrusiveRef(const IntrusiveRef<U>& other)
  noexcept : IntrusiveRef(other.get()) {}
  template <typename U>
  requires std::is_convertible_v<U*, T*> IntrusiveRef(IntrusiveRef<U>&& other)
  noexcept : _object(std::exchange(other._object, nullptr)) {}
  ~IntrusiveRef() {
    if (_object) intrusiveRelease(_object);
  }
  // By value: serves copy, move and nullptr alike, and is safe for self-assignment.
  IntrusiveRef& operator=(IntrusiveRef other) noexcept {
    std::swap(_object, other._object);
    return *this;
  }

  void reset() noexcept { *this = IntrusiveRef(); }
  T* get() const noexcept { return _object; }
  T& operator*() const noexcept { return *_object; }
  T* operator->() const noexcept { return _object; }
  explicit operator bool() const noexcept { return _object != nullptr; }

  friend bool operator==(const IntrusiveRef& a, const IntrusiveRef& b) noexcept {
    return a._object == b._object;
  }
  friend bool operator==(const IntrusiveRef& a, std::nullptr_t) noexcept { return !a._object; }

private:
  template <typename> friend class IntrusiveRef;
  T* _object = nullptr;
};

} // namespace vantrel
