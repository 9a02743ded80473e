/*
 * Ties three trace names to the context classes that stand for them, each call adding one name to
 * the single shared PVInstrumentCxtFactory.
 */
#include "fenn/cuda_impl/instrumentation_sass/instrument_cxt_factory.h"
#include "fenn/cuda_impl/instrumentation_sass/trace_tasks.h"

void pv_register_trace_tasks() {
  PVInstrumentCxtFactory& factory = PVInstrumentCxtFactory::instance();
  factory.register_type<PVInstrumentCxt_CUDA_TraceDmemCycle>("trace_dmem_cycle");
  factory.register_type<PVInstrumentCxt_CUDA_CountControlFlow>("count_control_flow");
  factory.register_type<PVInstrumentCxt_CUDA_TraceControlFlow>("trace_control_flow");
}
