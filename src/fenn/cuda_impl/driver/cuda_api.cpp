#include "fenn/cuda_impl/driver/cuda_api.h"

#include <atomic>

#include "fenn/cuda_impl/driver/cuda_api_dynamic.h"

namespace {

std::atomic<PVCudaApi*>& installed_api() {
  static std::atomic<PVCudaApi*> api{nullptr};
  return api;
}

}  // namespace

PVCudaApi& PVCudaApi::get() {
  if (PVCudaApi* api = installed_api().load(std::memory_order_acquire)) return *api;
  // Never destroyed: a host may still call through it from its own static destructors.
  static PVCudaApiDynamic* dynamic_api = new PVCudaApiDynamic();
  return *dynamic_api;
}

PVCudaApi* PVCudaApi::install(PVCudaApi* api) {
  return installed_api().exchange(api, std::memory_order_acq_rel);
}
