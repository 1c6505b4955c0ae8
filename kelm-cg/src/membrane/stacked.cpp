/*
 * Rewrites each entry of stacked_membranes into ordinary membranes and solvent zones, so that
 * later steps need no notion of a stack. It measures how far each layer reaches above and below
 * its midplane, piles the layers up along z with the requested gaps, and then shifts the pile so
 * that it is centred on z = 0. While expanding, it can record which stack layer each new element
 * came from. The pointer translation uses those records to turn paths into the expanded request
 * back into paths the user wrote.
 */
#include "kelm/cg/membrane/stacked.hpp"
#include "kelm/cg/source/bonds.hpp"

#include <fmt/format.h>

#include <cctype>
#include <cmath>
#include <functional>
#include <vector>

#include "kelm/cg/membrane/collect.hpp"
#include "kelm/cg/membrane/lipids.hpp"
#include "../geometry/membrane_math.hpp"
#include "entry_beads.hpp"
#include "kelm/common/json_access.hpp"

namespace kelm::cg {
namespace {

using common::JsonArray;
using common::JsonObject;
using common::JsonValue;

using common::json_str_or;
using detail::f32;
// Widening to double is exact, so reading the number back as a float gives the same value.
JsonValue f32v(float f) { return JsonValue(static_cast<double>(f)); }

// The member `key` of an object, created (as null) when absent.
JsonValue& slot(JsonValue& obj, std::string_view key) {
  // Anything that is not an object, null included, is replaced by an empty one, and its old value
  // is lost.
  if (!obj.is_object()) obj = JsonValue(JsonObject{});
  auto& o = std::get<JsonObject>(obj.storage());
  for (auto& [k, v] : o)
    if (k == key) return v;
  o.emplace_back(std::string(key), JsonValue());
  return o.back().second;
}

using detail::entry_beads;

// Heights within the pile, before centring. lo is the midplane of the layer below, hi and z the
// midplane of this layer, so the span lo to hi holds the gap plus the two leaflets that face it.
struct LayerPlan {
  float lo = 0, hi = 0, z = 0;
};

}  // namespace

// Returns how far the membrane reaches from its midplane, as {up, down} in angstrom. Each leaflet
// counts as 15 plus the largest absolute z offset among the beads of its lipids, so a reach of 20
// gives 35.
std::array<float, 2> stacked_layer_extents(const JsonValue& request, const JsonValue& membrane) {
  // Used for a side that has no leaflet. A listed leaflet counts for at least 15, so it replaces
  // this value.
  float up = 1.32f, down = 1.32f;
  const JsonValue* system = cg_json_member(request, "system");
  const std::string ff = system && cg_json_member(*system, "force_field")
                             ? json_str_or(cg_json_member(*system, "force_field"))
                             : "martini3";
  for (const auto& leaflet : cg_json_list(membrane, "leaflets")) {
    const auto& composition = cg_json_list(leaflet, "composition");
    // A leaflet without a composition keeps this plain value.
    float e = 15.0f;
    if (!composition.empty()) {
      float reach = 0.0f;
      for (const auto& entry : composition) {
        LipidComponentFields fields{json_str_or(cg_json_member(entry, "lipid")), std::nullopt,
                                    entry_beads(entry)};
        if (const auto* q = cg_json_member(entry, "charge_e")) fields.charge_e = f32(q);
        const auto tmpl = lipid_template(fields.lipid, ff);
        // A lipid without a template still goes through, with a null pointer, so that beads given
        // in the entry itself can be used.
        for (const auto& b : lipid_component_beads(fields, tmpl ? &*tmpl : nullptr))
          reach = std::max(reach, std::fabs(b.offset_angstrom[2]));
      }
      e = 15.0f + reach;
    }
    const std::string side = json_str_or(cg_json_member(leaflet, "side"));
    // When several leaflets name the same side, the largest extent wins. Other side values are
    // ignored.
    if (side == "upper" && e > up) up = e;
    if (side == "lower" && e > down) down = e;
  }
  return {up, down};
}

// Scans the text once from left to right and swaps each expanded pointer for its source. With an
// origin from /membranes/1 to /stacked_membranes/0/layers/1/membrane, the text /membranes/1/name
// becomes /stacked_membranes/0/layers/1/membrane/name. The first matching origin wins.
std::string stacked_source_pointers(std::string_view text, std::span<const StackedOrigin> origins) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const StackedOrigin* hit = nullptr;
    for (const auto& o : origins) {
      const std::size_t end = at + o.expanded.size();
      // "/membranes/1" names no part of "/membranes/12".
      if (text.substr(at).starts_with(o.expanded) &&
          (end == text.size() || !std::isdigit(static_cast<unsigned char>(text[end])))) {
        hit = &o;
        break;
      }
    }
    if (hit) {
      out += hit->source;
      // Skips the whole match, so replaced text is not scanned again.
      at += hit->expanded.size();
    } else {
      out += text[at++];
    }
  }
  return out;
}

// Returns the request with all stacks expanded, or a message naming the offending field. Entries
// are appended to origins without clearing it. The stacked_membranes member stays in the result,
// so a request should pass through here once.
std::expected<JsonValue, std::string> build_expand_stacked_membranes(
    JsonValue request, std::vector<StackedOrigin>* origins) {
  // A copy, because the loop changes request while stack, layers and the other references still
  // point into this array.
  const JsonArray stacks = cg_json_list(request, "stacked_membranes");
  if (stacks.empty()) return request;
  for (std::size_t i = 0; i < stacks.size(); ++i) {
    const JsonValue& stack = stacks[i];
    const JsonArray& layers = cg_json_list(stack, "layers");
    const std::string p = fmt::format("stacked_membranes[{}]", i);
    if (layers.empty()) return std::unexpected(p + ".layers cannot be empty");
    const std::string pbc = json_str_or(cg_json_member(stack, "pbc"));
    if (pbc != "split" && pbc != "bottom")
      return std::unexpected(p + ".pbc must be split or bottom");
    const std::size_t n = layers.size();
    std::vector<float> distance;
    const JsonArray& given = cg_json_list(stack, "distance_angstrom");
    // An empty list means 50 for every gap, and a single value is used for all of them. Entry k is
    // the gap below layer k, so entry 0 is the one that crosses the periodic boundary.
    if (given.empty())
      distance.assign(n, 50.0f);
    else if (given.size() == 1)
      distance.assign(n, f32(&given[0]));
    else if (given.size() == n)
      for (const auto& d : given) distance.push_back(f32(&d));
    else
      return std::unexpected(
          p + ".distance_angstrom must contain either one value or one value per stacked layer");
    for (float d : distance)
      if (!std::isfinite(d) || !(d > 0.0f))
        return std::unexpected(p + ".distance_angstrom values must be finite and > 0");
    std::vector<std::string> types;
    const JsonArray& given_types = cg_json_list(stack, "distance_type");
    if (given_types.empty())
      types.assign(n, "surface");
    else if (given_types.size() == 1)
      types.assign(n, json_str_or(&given_types[0]));
    else if (given_types.size() == n)
      for (const auto& t : given_types) types.push_back(json_str_or(&t));
    else
      return std::unexpected(
          p + ".distance_type must contain either one value or one value per stacked layer");

    // A layer without a membrane is measured as an empty object, which gives 1.32 on both sides.
    const std::function<std::expected<std::array<float, 2>, std::string>(const JsonValue&)> step =
        [&](const JsonValue& layer) -> std::expected<std::array<float, 2>, std::string> {
      const JsonValue* m = cg_json_member(layer, "membrane");
      return stacked_layer_extents(request, m ? *m : JsonValue(JsonObject{}));
    };
    auto extents = collect_stacked_membrane_layers<JsonValue>(layers, i, step);
    if (!extents) return std::unexpected(extents.error());

    std::vector<LayerPlan> plan(n);
    // Running height. Take two layers with extents of 20 on both sides and surface distances of
    // 50: the midplanes come out at 70 and 160, and the total height at 180.
    float s = 0.0f;
    for (std::size_t k = 0; k < n; ++k) {
      // The layer below the first one is the last one, because the pile repeats along z.
      const std::size_t prev = k == 0 ? n - 1 : k - 1;
      const float up = (*extents)[prev][0], down = (*extents)[k][1];
      if (k > 0) s = s + up;
      float g;
      if (types[k] == "center") {
        // A centre distance includes both facing leaflets, so it must be larger than their sum or
        // no gap would remain. The negated test also rejects NaN.
        if (!(distance[k] > up + down))
          return std::unexpected(
              fmt::format("{}.distance_angstrom[{}] must exceed neighboring leaflet extent when "
                          "distance_type is center",
                          p, k));
        g = distance[k] - up - down;
      } else if (types[k] == "surface") {
        // Equal to distance[k] apart from float rounding, since a surface distance is already the
        // gap.
        g = (distance[k] + (up + down)) - (up + down);
      } else {
        return std::unexpected(
            fmt::format("{}.distance_type[{}] must be surface or center, got {}", p, k, types[k]));
      }
      const float h = g * 0.5f;
      // The half gaps cancel, which leaves s - up and s + g + down. In the example, layer 0 gets
      // -20 to 70 and layer 1 gets 70 to 160.
      plan[k].lo = (s + h) - (up + h);
      plan[k].hi = (s + h) + (down + h);
      s = s + (h + (down + h));
      plan[k].z = s;
    }
    // Adds the upper leaflet of the last layer, which completes one period.
    s = s + (*extents)[n - 1][0];
    const float height = s;
    // With split, the middle of the first span moves to the box edge, so half of it lies at the
    // bottom and half at the top. In the example the offset is 25, and the centred midplanes
    // become -45 and 45.
    const float offset = pbc == "split" ? (plan[0].lo + plan[0].hi) * 0.5f : 0.0f;
    const JsonValue* given_name = cg_json_member(stack, "name");
    const std::string stack_name =
        given_name ? json_str_or(given_name) : fmt::format("stack_{}", i);

    JsonValue* system = nullptr;
    if (auto& sys = slot(request, "system"); sys.is_object()) system = &sys;
    float box[3] = {0, 0, 0};
    if (system)
      if (const auto* b = cg_json_member(*system, "box_size_angstrom"); b && b->is_array())
        for (std::size_t k = 0; k < 3 && k < std::get<JsonArray>(b->storage()).size(); ++k)
          box[k] = f32(&std::get<JsonArray>(b->storage())[k]);

    JsonArray new_zones;
    // Needed because one layer can add two zones or none, so a zone index alone does not tell its
    // layer.
    std::vector<std::size_t> zone_layers;  // the layer each new zone copies
    for (std::size_t k = 0; k < n; ++k) {
      const JsonValue* m = cg_json_member(layers[k], "membrane");
      JsonValue copy = m ? *m : JsonValue(JsonObject{});
      slot(copy, "name") = JsonValue(stack_name + ":" + json_str_or(cg_json_member(copy, "name")));
      // Any centre given on the layer's membrane is overwritten; subtracting half the height
      // centres the stack on zero.
      slot(copy, "center_z_angstrom") = f32v(plan[k].z - offset - height * 0.5f);
      auto& membranes = slot(request, "membranes");
      if (!membranes.is_array()) membranes = JsonValue(JsonArray{});
      auto& expanded = std::get<JsonArray>(membranes.storage());
      // Must run before the push, while the array size is still the index the new membrane will
      // get.
      if (origins)
        origins->push_back({fmt::format("/membranes/{}", expanded.size()),
                            fmt::format("/stacked_membranes/{}/layers/{}/membrane", i, k)});
      expanded.push_back(std::move(copy));

      const JsonValue* zone = cg_json_member(layers[k], "solvent");
      if (!zone) continue;
      std::vector<std::array<float, 2>> intervals;
      if (k == 0 && pbc == "split") {
        // The first span crosses the boundary, so it becomes two zones. In the example these are
        // 135 to 180 and 0 to 45, and layer 1 fills 45 to 135 between them.
        intervals.push_back({plan[0].lo - offset + height, height});
        intervals.push_back({0.0f, plan[0].hi - offset});
      } else {
        intervals.push_back({plan[k].lo - offset, plan[k].hi - offset});
      }
      for (std::size_t j = 0; j < intervals.size(); ++j) {
        const auto [lo, hi] = intervals[j];
        if (!(lo < hi)) continue;
        JsonValue z = *zone;
        // The zone spans the system box in x and y unless it gives its own size or centre. Its z
        // values always come from the plan.
        float bx = box[0], by = box[1], cx = 0.0f, cy = 0.0f;
        if (const auto* b = cg_json_member(*zone, "box_size_angstrom"); b && b->is_array()) {
          const auto& a = std::get<JsonArray>(b->storage());
          bx = f32(&a[0]);
          by = f32(&a[1]);
        }
        if (const auto* c = cg_json_member(*zone, "center_angstrom"); c && c->is_array()) {
          const auto& a = std::get<JsonArray>(c->storage());
          cx = f32(&a[0]);
          cy = f32(&a[1]);
        }
        slot(z, "box_size_angstrom") = JsonValue(JsonArray{f32v(bx), f32v(by), f32v(hi - lo)});
        slot(z, "center_angstrom") =
            JsonValue(JsonArray{f32v(cx), f32v(cy), f32v((lo + hi) * 0.5f - height * 0.5f)});
        // A name given by the user is kept; otherwise layer and interval number keep the names of
        // two halves apart, as in stack_0:solvent:0:1.
        if (!cg_json_member(*zone, "name"))
          slot(z, "name") = JsonValue(fmt::format("{}:solvent:{}:{}", stack_name, k, j));
        new_zones.push_back(std::move(z));
        zone_layers.push_back(k);
      }
    }
    if (system) {
      auto& b = slot(*system, "box_size_angstrom");
      if (b.is_array() && std::get<JsonArray>(b.storage()).size() == 3) {
        const float z = box[2];
        // The box only grows. A taller box is left as it is.
        if (!std::isnan(z) && z < height) std::get<JsonArray>(b.storage())[2] = f32v(height);
      }
    }
    if (!new_zones.empty()) {
      auto& env = slot(request, "environment");
      auto& solvent = slot(env, "solvent");
      auto& zones = slot(solvent, "zones");
      if (!zones.is_array()) zones = JsonValue(JsonArray{});
      auto& all = std::get<JsonArray>(zones.storage());
      for (std::size_t j = 0; j < new_zones.size(); ++j) {
        if (origins)
          origins->push_back(
              {fmt::format("/environment/solvent/zones/{}", all.size()),
               fmt::format("/stacked_membranes/{}/layers/{}/solvent", i, zone_layers[j])});
        all.push_back(std::move(new_zones[j]));
      }
      // Switched on even if the request had it off, since the stack brought its own zones.
      slot(solvent, "enabled") = JsonValue(true);
    }
  }
  return request;
}

}  // namespace kelm::cg
