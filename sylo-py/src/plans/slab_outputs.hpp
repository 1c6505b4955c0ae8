// Dicts of the slab-profile and map outputs.
#pragma once
#include "binding/common.hpp"
#include "sylo/engine/plan_output.hpp"

namespace sylo::py {

// "x", "y", and "z" for every other index.
const char* axis_letter(std::size_t axis);

Ref density_map_output_to_dict(engine::out::DensityMap&& m);
Ref potential_output_to_dict(engine::out::Potential&& p);
Ref water_order_output_to_dict(engine::out::WaterOrder&& w);
Ref hydration_order_output_to_dict(engine::out::HydrationOrder&& h);

}  // namespace sylo::py
