// A list threaded through a hook inside its elements: adding and removing
// never allocate, so keeping a connection on a list cannot fail. An element
// is on one list per hook at a time.
#ifndef PLATFORM_HALYARD_INTRUSIVE_LIST_H
#define PLATFORM_HALYARD_INTRUSIVE_LIST_H

#include <cstddef>

namespace halyard {

template <class T>
struct list_hook {
  T* prev = nullptr;
  T* next = nullptr;
  bool linked = false;
};

template <class T, list_hook<T> T::*Hook>
class intrusive_list {
 public:
  intrusive_list() = default;
  intrusive_list(const intrusive_list&) = delete;
  intrusive_list& operator=(const intrusive_list&) = delete;

  bool empty() const { return head_ == nullptr; }
  std::size_t size() const { return size_; }
  T* front() const { return head_; }
  static T* next(const T* item) { return (item->*Hook).next; }

  void push_back(T* item) {
    list_hook<T>& h = item->*Hook;
    h.prev = tail_;
    h.next = nullptr;
    h.linked = true;
    if (tail_ != nullptr) {
      (tail_->*Hook).next = item;
    } else {
      head_ = item;
    }
    tail_ = item;
    ++size_;
  }

  void remove(T* item) {
    list_hook<T>& h = item->*Hook;
    if (!h.linked) return;
    if (h.prev != nullptr) {
      (h.prev->*Hook).next = h.next;
    } else {
      head_ = h.next;
    }
    if (h.next != nullptr) {
      (h.next->*Hook).prev = h.prev;
    } else {
      tail_ = h.prev;
    }
    h = list_hook<T>{};
    --size_;
  }

  T* pop_front() {
    T* item = head_;
    if (item != nullptr) remove(item);
    return item;
  }

  void move_to_back(T* item) {
    remove(item);
    push_back(item);
  }

  // Takes every element of `other`, in its order, after this list's own.
  void take_all(intrusive_list& other) {
    while (T* item = other.pop_front()) push_back(item);
  }

 private:
  T* head_ = nullptr;
  T* tail_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace halyard

#endif
