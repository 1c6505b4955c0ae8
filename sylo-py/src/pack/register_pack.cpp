// Registration of the tool functions, in the order of __all__. Rows without a
// body are skipped until their functions exist, so the order holds as they land.
#include "binding/module.hpp"
#include "pack/pack_tools.hpp"
#include "pack/peptide.hpp"
#include "plans/geometry_support.hpp"
#include "registry.hpp"
#include "tools/gist_pme.hpp"
#include "tools/numeric.hpp"

namespace sylo::py {

namespace {

// Builds one method entry from the bare function name. The literals join into
// "name(args)\n--\n\n", the form from which CPython takes `__text_signature__`, so
// inspect.signature and help() can show the parameters. The "--" line and the blank line after it
// must stay exactly so, or the signature becomes part of the docstring.
#define ROW(name, sig) \
  { #name, KWFN(name), METH_VARARGS | METH_KEYWORDS, #name sig "\n--\n\n" }
// Like ROW, with `doc` joined after the separator, where CPython takes it as `__doc__`. It has to
// be a string literal for the joining to work.
#define ROW_DOC(name, sig, doc) \
  { #name, KWFN(name), METH_VARARGS | METH_KEYWORDS, #name sig "\n--\n\n" doc }
// Holds a place in the order with a null function pointer, the mark py_register_pack uses to pass
// over an entry.
#define LATER(name) \
  { #name, nullptr, 0, nullptr }

// A Python function object keeps a pointer to its PyMethodDef, so the table needs static storage
// and must not be moved or rebuilt after registration. It has no null entry at the end, because a
// range loop walks it; CPython calls that expect a terminated array cannot take it. The signatures
// are display text only: the defaults that take effect are those in each function's own argument
// handling, as in pep_build, and both have to be changed together.
PyMethodDef g_tool_functions[] = {
    ROW(pack_from_json, "(json)"),
    ROW(pack_from_inp, "(path)"),
    ROW(pack_config_from_inp, "(path)"),
    ROW(pack_config_normalize_json, "(json)"),
    ROW(build_agent_schema, "(kind=\"request\")"),
    ROW(build_agent_example, "(mode=\"random_walk\", bundle_path=\"source.bundle.json\")"),
    ROW(build_agent_example_bundle, "()"),
    ROW(build_agent_write_example_bundle, "(path)"),
    ROW(build_agent_capabilities, "()"),
    ROW(build_agent_inspect_source, "(path)"),
    ROW(build_agent_validate, "(json)"),
    ROW(build_agent_run, "(json, stream_ndjson=False)"),
    ROW(pack_agent_schema, "(kind=\"request\")"),
    ROW(pack_agent_example, "(mode=\"solute_solvate\")"),
    ROW(pack_agent_capabilities, "()"),
    ROW(pack_resolve_chemistry, "(json)"),
    ROW(pack_agent_validate, "(json)"),
    ROW(pack_agent_run, "(json, stream_ndjson=False)"),
    ROW(cg_agent_schema, "(kind=\"request\")"),
    ROW(cg_agent_example, "()"),
    ROW(cg_agent_capabilities, "()"),
    ROW(cg_agent_validate, "(json)"),
    ROW(cg_agent_run, "(json, stream_ndjson=False)"),
    ROW(cg_forcefield_inspect, "(kind=\"martini3\")"),
    ROW(cg_forcefield_install, "(dest, kind=\"martini3\", overwrite=False)"),
    ROW(cg_build_schema, "(kind=\"request\")"),
    ROW(cg_build_example, "()"),
    ROW(cg_build_capabilities, "()"),
    ROW(cg_build_validate, "(json)"),
    ROW(cg_build_run, "(json, stream_ndjson=False)"),
    ROW(cg_simulate_schema, "(kind=\"request\")"),
    ROW(cg_simulate_example, "(engine=\"gromacs\")"),
    ROW(cg_simulate_capabilities, "()"),
    ROW(cg_simulate_validate, "(json)"),
    ROW(cg_simulate_plan, "(json, engine=None)"),
    ROW(cg_simulate_status, "(run_dir)"),
    ROW(crank_delta, "(data0, data1, mode=\"distance\")"),
    ROW(rotdif_fit, "(time, data, fit_component=\"p2\", fit_window=None)"),
    ROW(gist_apply_pme_scaling,
        "(energy_sw_direct, energy_ww_direct, direct_sw_total, direct_ww_total, direct_sw_frame, "
        "direct_ww_frame, "
        "pme_sw_frame, pme_ww_frame, frame_offsets, frame_cells, frame_sw, frame_ww)"),
    ROW_DOC(pack_write_output,
            "(result, format, path, scale=None, add_box_sides=False, box_sides_fix=0.0, "
            "write_conect=False, hexadecimal_indices=False)",
            "Writes a packed-structure dict (from pack_from_json or pack_from_inp, or one built\n"
            "alike) to `path` in `format`.\n\n"
            "The dict holds Angstrom. `scale` multiplies coordinates and box as they are written\n"
            "and replaces the format's own unit factor (default None: that factor, 1.0 for the\n"
            "Angstrom formats pdb, cif, pqr, xyz, mol2, lammps, crd, rst7 and 0.1 for GRO and\n"
            "Gromos96, gro and g96, which hold nanometres); those two written at 1.0 hold\n"
            "Angstrom values, and the result's `warnings` say so. A given box is written by\n"
            "every format that holds one; `add_box_sides` widens it by `box_sides_fix` Angstrom;\n"
            "`write_conect` writes CONECT records of the bonds and\n"
            "`hexadecimal_indices` hexadecimal serials past 99,999 (PDB).\n\n"
            "No format here holds velocities or forces: a dict giving them is refused, naming\n"
            "the PyTrajectoryWriter formats that do. Charges in a format without them (all but\n"
            "pqr, mol2, lammps and crd) are left out with a warning. Without a `mol_id` column\n"
            "the molecules are the atoms joined by `bonds`, else each residue; LAMMPS data types\n"
            "atoms by element and mass, and beads (no element, a mass given) by type or name\n"
            "and mass.\n\n"
            "Returns a dict: `path` and `format` written, `fallback_applied` (True where a PDB\n"
            "beyond its columns was written as mmCIF beside `path`, which `warnings` then names\n"
            "with the file written and why) and `warnings`, a list of texts."),
    ROW(pep_build,
        "(sequence=None, three_letter=None, json_path=None, output=None, format=None, oxt=False, "
        "preset=None, "
        "phi=None, psi=None, omega=None, detect_ss=False)"),
    ROW(pep_mutate,
        "(input_path=None, sequence=None, three_letter=None, mutations=None, output=None, "
        "format=None, "
        "oxt=False, preset=None, detect_ss=False)"),
};

}  // namespace

void py_register_pack(PyObject* module) {
  // The class is added before the functions, so it comes first in the order of registration.
  add_persistence_length_class(module, "PyPersistenceLengthPlan");
  // `f` has to be a reference: its address is handed on, and the address of a loop copy would
  // dangle after each pass. The table's order is the order in which functions are added.
  for (auto& f : g_tool_functions)
    if (f.ml_meth) py_module_add_function(module, &f);
}

}  // namespace sylo::py
