#!/usr/bin/env python3
"""Reduces the published Silero VAD ONNX model to its 16 kHz path.

The published graph takes `input` [batch, samples], `state` [2, batch, 128]
and `sr`, and chooses between a 16 kHz and an 8 kHz network with nested `If`
nodes left over from tracing. tonvik always runs the network at 16 kHz on
576-sample windows (64 samples of context + a 512-sample frame), so this
script evaluates the graph once with `sr` = 16000 and fixed input shapes and
keeps only what depends on `input` or `state`:

- every value that does not depend on the inputs (weights, shapes, `If`
  conditions) is folded into a constant; `If` nodes with a constant condition
  are replaced by the branch they take;
- identities, no-op casts and reshape chains (Squeeze/Unsqueeze/Reshape)
  collapse into at most one `Reshape` with a constant shape; chains of
  unit-step slices collapse into one `Slice` (or none when nothing is cut); a
  `Gather` of one index becomes `Slice` + `Reshape`;
- nodes whose outputs reach neither `output` nor `stateN` are dropped.

The result has exactly the interface `input` float32 [1, 576], `state`
float32 [2, 1, 128] -> `output` float32 [1, 1], `stateN` float32 [2, 1, 128],
all weights in `Constant` nodes. Unless --no-check is given, the reduced model
is compared with the original (sr = 16000) under onnxruntime over a stream of
frames that carries the state.

Usage: reduce_silero.py ORIGINAL.onnx REDUCED.onnx [--no-check]
"""
import argparse
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper
from onnx.reference import ReferenceEvaluator

SAMPLE_RATE = 16000
WINDOW = 576
STATE_SHAPE = (2, 1, 128)
OPSET = 16
RESHAPE_OPS = {"Squeeze", "Unsqueeze", "Reshape", "Flatten"}


class Value:
    """A tensor of the graph being reduced.

    `sample` is its value for the sample inputs: the real value when `const`
    is set, otherwise a representative value that fixes its shape and type.
    `name` is the tensor's name in the reduced graph once it is emitted.
    `reshape_of` is set when the tensor is a reshape of another dynamic value.
    """

    __slots__ = ("sample", "const", "name", "reshape_of", "slice_of")

    def __init__(self, sample, const, name=None, reshape_of=None, slice_of=None):
        self.sample = np.asarray(sample)
        self.const = const
        self.name = name
        self.reshape_of = reshape_of
        # (source Value, [(start, end) per axis]) for a unit-step slice.
        self.slice_of = slice_of


class Reducer:
    def __init__(self, model):
        self.model = model
        self.nodes = []  # emitted NodeProtos in evaluation order
        # id(Value) -> (Value, emitted Constant node); holding the Value keeps
        # its id from being reused by a later object.
        self.const_nodes = {}
        self.const_names = set()
        self.counter = 0

    def fresh(self, stem):
        self.counter += 1
        return f"{stem}_{self.counter}"

    # --- evaluation -------------------------------------------------------
    def run_node(self, node, args):
        evaluator = ReferenceEvaluator(node, opsets={"": OPSET})
        feeds = {name: a for name, a in zip(node.input, args) if name}
        return evaluator.run(None, feeds)

    def reduce_graph(self, graph, env):
        for node in graph.node:
            self.reduce_node(node, env)
        return [env[o.name] for o in graph.output]

    def reduce_node(self, node, env):
        op = node.op_type
        ins = [env[n] if n else None for n in node.input]
        if op == "If":
            cond = ins[0]
            if not cond.const:
                raise SystemExit(f"reduce: If {node.name!r} has a condition that depends on the inputs")
            branch_name = "then_branch" if bool(cond.sample.reshape(())) else "else_branch"
            branch = next(a.g for a in node.attribute if a.name == branch_name)
            outs = self.reduce_graph(branch, env)
            for name, value in zip(node.output, outs):
                env[name] = value
            return
        if op in ("Shape", "Size"):
            # Shapes are fixed, so these are constants even on dynamic tensors.
            shape = np.array(ins[0].sample.shape, dtype=np.int64)
            result = shape if op == "Shape" else np.array(shape.prod(), dtype=np.int64)
            env[node.output[0]] = Value(result, True)
            return
        if op == "Constant" and node.attribute[0].name == "value":
            name = node.output[0]
            env[name] = Value(numpy_helper.to_array(node.attribute[0].t), True, self.short(name))
            return

        samples = [v.sample if v is not None else None for v in ins]
        outs = self.run_node(node, samples)
        if all(v is None or v.const for v in ins):
            for name, out in zip(node.output, outs):
                env[name] = Value(out, True, self.short(name))
            return

        # The node depends on the inputs: keep it, in its simplest form.
        x = ins[0]
        if op == "Identity" or (op == "Cast" and outs[0].dtype == x.sample.dtype):
            env[node.output[0]] = x
            return
        if op in RESHAPE_OPS and not x.const:
            self.emit_reshape(x, outs[0], node.output[0], env)
            return
        if op == "Gather" and ins[1].const and ins[1].sample.ndim == 0:
            axis = next((a.i for a in node.attribute if a.name == "axis"), 0) % x.sample.ndim
            index = int(ins[1].sample) % x.sample.shape[axis]
            ranges = [(0, n) for n in x.sample.shape]
            ranges[axis] = (index, index + 1)
            sliced = self.emit_slice(x, ranges, node.output[0] + "_slice", node.name, env)
            self.emit_reshape(sliced, outs[0], node.output[0], env)
            return
        if op == "Slice" and all(v is not None and v.const for v in ins[1:]) and not x.const:
            ranges = self.unit_step_ranges(x.sample.shape, ins[1:])
            if ranges is not None:
                self.emit_slice(x, ranges, node.output[0], node.name, env)
                return
        out_values = []
        for name, out in zip(node.output, outs):
            value = Value(out, False, self.short(name))
            env[name] = value
            out_values.append(value)
        self.emit(op, self.short(node.name), ins, out_values, node.attribute)

    @staticmethod
    def short(name):
        """Drops the prefixes that inlining the `If` branches put on names."""
        for prefix in ("If_0_then_branch__Inline_0__", "If_0_then_branch__"):
            if name.startswith(prefix):
                return name[len(prefix):]
        return name

    @staticmethod
    def unit_step_ranges(shape, args):
        """Per-axis (start, end) of a Slice with steps 1, or None for other steps."""
        starts, ends = args[0].sample, args[1].sample
        axes = args[2].sample if len(args) > 2 and args[2] is not None else np.arange(len(starts))
        steps = args[3].sample if len(args) > 3 and args[3] is not None else np.ones(len(starts), np.int64)
        if np.any(steps != 1):
            return None
        ranges = [(0, n) for n in shape]
        for start, end, axis in zip(starts, ends, axes):
            n = shape[axis]
            start = int(np.clip(start + n if start < 0 else start, 0, n))
            end = int(np.clip(end + n if end < 0 else end, 0, n))
            ranges[axis] = (start, max(start, end))
        return ranges

    # --- emission ---------------------------------------------------------
    def const_value(self, array):
        return Value(np.array(array, dtype=np.int64), True)

    def constant_name(self, value):
        key = id(value)
        if key not in self.const_nodes:
            name = value.name or self.fresh("const")
            while name in self.const_names:
                name = self.fresh(name)
            self.const_names.add(name)
            value.name = name
            tensor = numpy_helper.from_array(np.ascontiguousarray(value.sample), name="")
            node = helper.make_node("Constant", [], [name], name=f"{name}_const", value=tensor)
            self.const_nodes[key] = (value, node)
            self.nodes.append(node)
        return self.const_nodes[key][1].output[0]

    def emit(self, op, name, ins, outs, attributes=()):
        inputs = []
        for v in ins:
            if v is None:
                inputs.append("")
            elif v.const:
                inputs.append(self.constant_name(v))
            else:
                inputs.append(v.name)
        node = helper.make_node(op, inputs, [v.name for v in outs], name=name or self.fresh(op))
        node.attribute.extend(a for a in attributes if a.type != onnx.AttributeProto.GRAPH)
        self.nodes.append(node)

    def emit_slice(self, x, ranges, out_name, node_name, env):
        """Emits a unit-step slice of `x`, composed with the slice `x` came from."""
        if x.slice_of is not None:
            source, outer = x.slice_of
            ranges = [(o0 + r0, o0 + r1) for (o0, _), (r0, r1) in zip(outer, ranges)]
            x = source
        if all(r == (0, n) for r, n in zip(ranges, x.sample.shape)):
            env[out_name] = x
            return x
        sample = x.sample[tuple(slice(a, b) for a, b in ranges)]
        value = Value(sample, False, self.short(out_name), slice_of=(x, ranges))
        cut = [i for i, (r, n) in enumerate(zip(ranges, x.sample.shape)) if r != (0, n)]
        self.emit("Slice", self.short(node_name),
                  [x, self.const_value([ranges[i][0] for i in cut]),
                   self.const_value([ranges[i][1] for i in cut]), self.const_value(cut)],
                  [value])
        env[out_name] = value
        return value

    def emit_reshape(self, x, out_sample, out_name, env):
        """Emits a reshape of `x` to the shape of `out_sample`, folding chains."""
        source = x.reshape_of or x
        if source.sample.shape == out_sample.shape:
            env[out_name] = source
            return
        value = Value(out_sample, False, self.short(out_name), reshape_of=source)
        shape = self.const_value(list(out_sample.shape))
        self.emit("Reshape", self.fresh("Reshape"), [source, shape], [value])
        env[out_name] = value

    # --- driver -----------------------------------------------------------
    def reduce(self):
        graph = self.model.graph
        rng = np.random.default_rng(1)
        env = {}
        for inp in graph.input:
            if inp.name == "input":
                env["input"] = Value(rng.standard_normal((1, WINDOW)).astype(np.float32) * 0.1, False, "input")
            elif inp.name == "state":
                env["state"] = Value(rng.standard_normal(STATE_SHAPE).astype(np.float32) * 0.1, False, "state")
            elif inp.name == "sr":
                env["sr"] = Value(np.array(SAMPLE_RATE, dtype=np.int64), True)
            else:
                raise SystemExit(f"reduce: unexpected model input {inp.name!r}")
        for init in graph.initializer:
            env[init.name] = Value(numpy_helper.to_array(init), True, init.name)
        outputs = self.reduce_graph(graph, env)
        names = [o.name for o in graph.output]
        if names != ["output", "stateN"]:
            raise SystemExit(f"reduce: unexpected model outputs {names}")
        return self.finish(outputs, names)

    def finish(self, outputs, names):
        # Give the two results their interface names.
        renames = {}
        for value, name in zip(outputs, names):
            if value.const or value.name in ("input", "state"):
                raise SystemExit(f"reduce: output {name} does not come from a computation")
            renames[value.name] = name
        for node in self.nodes:
            for field in (node.input, node.output):
                for i, n in enumerate(field):
                    field[i] = renames.get(n, n)

        # Drop what the outputs do not need.
        needed = set(names)
        kept = []
        for node in reversed(self.nodes):
            if any(o in needed for o in node.output):
                kept.append(node)
                needed.update(i for i in node.input if i)
        kept.reverse()
        # LSTM's sequence output Y is optional: leave it unnamed when unused.
        for node in kept:
            if node.op_type == "LSTM" and node.output[0] not in needed:
                node.output[0] = ""

        result_infos = [
            helper.make_tensor_value_info(n, helper.np_dtype_to_tensor_dtype(v.sample.dtype), list(v.sample.shape))
            for v, n in zip(outputs, names)
        ]
        graph = helper.make_graph(
            kept,
            "silero_vad_16k",
            [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, WINDOW]),
             helper.make_tensor_value_info("state", TensorProto.FLOAT, list(STATE_SHAPE))],
            result_infos,
        )
        model = helper.make_model(
            graph,
            opset_imports=[helper.make_opsetid("", OPSET)],
            producer_name="tonvik-reduce-silero",
            ir_version=8,
        )
        model = onnx.shape_inference.infer_shapes(model, strict_mode=True)
        onnx.checker.check_model(model, full_check=True)
        return model


def compare(original, reduced, frames=200):
    """Runs both models over one stream of frames and returns the largest difference."""
    import onnxruntime as ort

    opts = ort.SessionOptions()
    opts.intra_op_num_threads = 1
    a = ort.InferenceSession(original.SerializeToString(), opts, providers=["CPUExecutionProvider"])
    b = ort.InferenceSession(reduced.SerializeToString(), opts, providers=["CPUExecutionProvider"])
    rng = np.random.default_rng(7)
    t = np.arange(frames * 512) / SAMPLE_RATE
    audio = (0.3 * np.sin(2 * np.pi * 220 * t) * (np.sin(2 * np.pi * 0.5 * t) > 0)
             + 0.05 * rng.standard_normal(t.size)).astype(np.float32)
    state_a = np.zeros(STATE_SHAPE, np.float32)
    state_b = np.zeros(STATE_SHAPE, np.float32)
    context = np.zeros(64, np.float32)
    worst = 0.0
    for i in range(frames):
        frame = audio[i * 512:(i + 1) * 512]
        window = np.concatenate([context, frame])[None, :]
        context = window[0, -64:]
        pa, state_a = a.run(None, {"input": window, "state": state_a, "sr": np.array(SAMPLE_RATE, np.int64)})
        pb, state_b = b.run(None, {"input": window, "state": state_b})
        if pb.shape != (1, 1) or state_b.shape != STATE_SHAPE:
            raise SystemExit(f"reduce: reduced model gives shapes {pb.shape} {state_b.shape}")
        worst = max(worst, float(np.abs(pa - pb).max()), float(np.abs(state_a - state_b).max()))
    return worst


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("original")
    parser.add_argument("reduced")
    parser.add_argument("--no-check", action="store_true", help="skip the onnxruntime comparison")
    parser.add_argument("--verbose", action="store_true", help="print the reduced graph's nodes")
    args = parser.parse_args()

    original = onnx.load(args.original)
    reduced = Reducer(original).reduce()
    if args.verbose:
        for node in reduced.graph.node:
            if node.op_type != "Constant":
                print(node.op_type, list(node.input), list(node.output))
        print(len(reduced.graph.node), "nodes")
    if not args.no_check:
        worst = compare(original, reduced)
        if worst > 1e-6:
            raise SystemExit(f"reduce: reduced model differs from the original by {worst}")
        if args.verbose:
            print("max difference against the original:", worst)
    onnx.save(reduced, args.reduced)
    return 0


if __name__ == "__main__":
    sys.exit(main())
