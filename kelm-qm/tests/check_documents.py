"""Checks what the QM document test hands over, with outside references:
jsonschema for the schema documents and the documents written by the
adapters, Python's '%.8f' for coordinate digits, NumPy for RESP2 mixing.
Usage: check_documents.py <cases.json>; prints each fault, exits 1 on any."""
import json
import struct
import sys
from functools import reduce
from operator import add

import jsonschema
import numpy

cases = json.load(open(sys.argv[1]))
faults = []

validators = {}
for kind, schema in cases["schemas"].items():
    try:
        jsonschema.Draft7Validator.check_schema(schema)
    except jsonschema.SchemaError as e:
        faults.append("%s: bad schema: %s" % (kind, e.message))
        continue
    validators[kind] = jsonschema.Draft7Validator(schema)

for kind, doc in cases["valid"]:
    for e in validators[kind].iter_errors(doc):
        faults.append("%s: valid document refused: %s" % (kind, e.message))
for kind, doc in cases["invalid"]:
    if validators[kind].is_valid(doc):
        faults.append("%s: invalid document accepted: %s" % (kind, json.dumps(doc)[:200]))

for bits, text in cases["coordinates"]:
    x = struct.unpack("<f", struct.pack("<I", bits))[0]
    want = "%.8f" % float(numpy.float32(x))
    if want != text:
        faults.append("coordinate %r: %s, expected %s" % (x, text, want))


def f64(bits):
    return numpy.frombuffer(struct.pack("<Q", bits), dtype=numpy.float64)[0]


for qg, qs, d, ours in cases["mix"]:
    qg, qs, d = f64(qg), f64(qs), f64(d)
    want = qs * d + (1 - d) * qg
    if want.tobytes() != f64(ours).tobytes():
        faults.append("mix %r %r %r: %r, expected %r" % (qg, qs, d, f64(ours), want))

for xs, total in cases["totals"]:
    want = reduce(add, [float(f64(x)) for x in xs], -0.0)
    if struct.pack("<d", want) != struct.pack("<d", float(f64(total))):
        faults.append("total of %d charges: %r, expected %r" % (len(xs), float(f64(total)), want))

for f in faults:
    print(f)
print("checked %d schemas, %d documents, %d coordinates, %d mixed charges" % (len(validators), len(cases["valid"]) + len(cases["invalid"]), len(cases["coordinates"]), len(cases["mix"])))
print("%d faults" % len(faults))
sys.exit(1 if faults else 0)
