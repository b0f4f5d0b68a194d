#pragma once

#include <memory>

#include <glib-object.h>

namespace quillbay::webrtc_detail {

// Connects a signal whose user data is a weak reference to `owner`. The
// reference is freed with the handler, after any call in progress, so the
// callback may run on another thread while the owner goes away.
template <class Owner>
gulong connect_weak(gpointer instance, const char* signal, GCallback callback, const std::shared_ptr<Owner>& owner) {
  auto* data = new std::weak_ptr<Owner>(owner);
  return g_signal_connect_data(
      instance, signal, callback, data,
      [](gpointer d, GClosure*) { delete static_cast<std::weak_ptr<Owner>*>(d); }, GConnectFlags(0));
}

template <class Owner>
std::shared_ptr<Owner> lock_weak(gpointer data) {
  return static_cast<std::weak_ptr<Owner>*>(data)->lock();
}

}  // namespace quillbay::webrtc_detail
