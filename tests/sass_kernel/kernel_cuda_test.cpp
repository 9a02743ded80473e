// The CUDA kernel instance: creation through the interface, the params block, assign.

#include <gtest/gtest.h>

#include <memory>

#include "fenn/cuda_impl/kernel/kernel_cuda.h"
#include "fenn/cuda_impl/kernel/kernel_def_cuda_ptx.h"
#include "fenn/cuda_impl/kernel/kernel_def_cuda_sass.h"

namespace {

// The three instances are used without a null check because create() is expected to return an
// object for every argument: a definition it does not take, or a null one, shows only as a null
// get_def().
TEST(KernelCuda, CreateTakesOnlySassDefinitions) {
  PVKernelDef_CUDA_SASS sass;
  PVKernelDef_CUDA_PTX ptx;
  std::unique_ptr<PVKernelExt_CUDA> with_sass(PVKernelExt_CUDA::create(&sass));
  std::unique_ptr<PVKernelExt_CUDA> with_ptx(PVKernelExt_CUDA::create(&ptx));
  std::unique_ptr<PVKernelExt_CUDA> with_null(PVKernelExt_CUDA::create(nullptr));
  EXPECT_EQ(with_sass->get_base_ptr()->get_def(), &sass);
  EXPECT_EQ(with_ptx->get_base_ptr()->get_def(), nullptr);
  EXPECT_EQ(with_null->get_base_ptr()->get_def(), nullptr);

  PVKernel* kernel = with_sass->get_base_ptr();
  EXPECT_EQ(PVKernelExt_CUDA::get_ext_ptr(kernel), with_sass.get());
  // The product also catches a dimension left at zero, which would turn the whole of it into 0.
  EXPECT_EQ(kernel->grid_dim_x * kernel->grid_dim_y * kernel->grid_dim_z * kernel->block_dim_x *
                kernel->block_dim_y * kernel->block_dim_z,
            1u);
  const pv_kernel_cuda_params* params = with_sass->params();
  EXPECT_EQ(params, static_cast<PVKernel_CUDA*>(kernel)->params());
  EXPECT_EQ(params->word_0 | params->word_1 | params->word_2 | params->word_3, 0u);
  EXPECT_EQ(PVKernelExt_CUDA::get_ext_ptr(nullptr), nullptr);
  // The definition here is a SASS one, yet the lookup must still give null: what counts is the
  // class of the kernel object, not the definition it points to.
  PVKernel plain(&sass);
  EXPECT_EQ(PVKernelExt_CUDA::get_ext_ptr(&plain), nullptr);
}

TEST(KernelCuda, AssignCopiesParamsOnlyFromCudaInstances) {
  PVKernelDef_CUDA_SASS sass;
  PVKernel_CUDA source(&sass);
  source.grid_dim_x = 8;
  source.params()->word_2 = 42;
  PVKernel_CUDA target(nullptr);
  target.assign(source);
  EXPECT_EQ(target.get_def(), &sass);
  EXPECT_EQ(target.grid_dim_x, 8u);
  EXPECT_EQ(target.params()->word_2, 42u);

  PVKernel plain(nullptr);
  plain.block_dim_y = 4;
  // The target is reused on purpose. It still holds 42 from the first assign, so the last check
  // can tell a params block left alone from one reset to zero, while the definition and dimensions
  // must follow the plain kernel.
  target.assign(plain);
  EXPECT_EQ(target.get_def(), nullptr);
  EXPECT_EQ(target.block_dim_y, 4u);
  EXPECT_EQ(target.params()->word_2, 42u) << "a plain kernel has no params block to copy";
}

}  // namespace
