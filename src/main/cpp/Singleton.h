// Base of every manager: one instance, constructed thread-safely by the first
// call of Instance().
#pragma once

// Managers that worker threads may still use while the process exits are never
// destroyed; the others are destroyed at normal exit in reverse order of
// construction. A manager opts out by specialising this trait.
template <typename T>
struct SingletonDestroyedAtExit {
  static constexpr bool value = true;
};

template <typename T>
class Singleton {
 public:
  static T& Instance() {
    if constexpr (SingletonDestroyedAtExit<T>::value) {
      static T instance;
      return instance;
    } else {
      static T* const instance = new T;
      return *instance;
    }
  }

  Singleton(const Singleton&) = delete;
  Singleton& operator=(const Singleton&) = delete;
  virtual ~Singleton() {}

 protected:
  Singleton() = default;
};
