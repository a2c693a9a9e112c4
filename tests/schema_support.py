"""Loading the message schemas and checking instances against them, key
order included: JSON Schema cannot state an order, so the order of each
object's "properties" in the schema is the order the programs promise."""
import json
import pathlib
import re

import jsonschema

SCHEMAS = ("patch-request", "patch-response", "version-record", "grounding-record", "permission-answer")


def load_schemas(directory):
    schemas = {}
    for name in SCHEMAS:
        schema = json.loads((pathlib.Path(directory) / f"{name}.schema.json").read_text())
        jsonschema.Draft202012Validator.check_schema(schema)
        schemas[name] = schema
    return schemas


def _resolve(root, schema):
    while isinstance(schema, dict) and "$ref" in schema and "properties" not in schema:
        pointer = schema["$ref"]
        assert pointer.startswith("#/"), pointer
        schema = root
        for part in pointer[2:].split("/"):
            schema = schema[part]
    return schema


def order_faults(root, schema, instance, where="$"):
    """The places where an object's keys are out of the schema's order."""
    schema = _resolve(root, schema)
    faults = []
    if isinstance(instance, dict) and isinstance(schema, dict) and "properties" in schema:
        names = list(schema["properties"])
        positions = [names.index(key) for key in instance if key in names]
        if positions != sorted(positions):
            faults.append(f"{where}: keys {list(instance)} are not in the order {names}")
        for key, value in instance.items():
            if key in schema["properties"]:
                faults += order_faults(root, schema["properties"][key], value, f"{where}.{key}")
    elif isinstance(instance, list) and isinstance(schema, dict) and isinstance(schema.get("items"), dict):
        for index, value in enumerate(instance):
            faults += order_faults(root, schema["items"], value, f"{where}[{index}]")
    return faults


def faults(schema, text):
    """Everything wrong with one output line against its schema: not one
    compact JSON line, schema errors, keys out of order."""
    found = []
    if not text.endswith("\n") or "\n" in text[:-1]:
        found.append("not exactly one line ended by a line feed")
    try:
        instance = json.loads(text)
    except json.JSONDecodeError as error:
        return found + [f"not JSON: {error}"]
    if re.search(r"\s", re.sub(r'"(?:[^"\\]|\\.)*"', '""', text[:-1])):
        found.append("not compact: white space between tokens")
    validator = jsonschema.Draft202012Validator(schema)
    found += [f"{'/'.join(map(str, e.absolute_path)) or '$'}: {e.message}" for e in validator.iter_errors(instance)]
    found += order_faults(schema, schema, instance)
    return found


def is_valid(schema, instance):
    return jsonschema.Draft202012Validator(schema).is_valid(instance)
