"""Converts a Hugging Face Llama-architecture checkpoint (one safetensors file
and a GPT-2 style BPE tokenizer.json, as SmolLM2 ships) to a Q8_0 GGUF file.

llama.cpp's own convert_hf_to_gguf.py needs PyTorch, whose PyPI wheel for
Linux pulls several GB of CUDA libraries; this does the same few steps for
the one architecture the test models use with numpy and the gguf package
alone: the same tensor names, the same Q/K row order for rotary embeddings,
the same tokenizer metadata. Anything else is refused rather than guessed.

Usage: llama_to_gguf.py MODEL_FOLDER OUTPUT.gguf
"""

import json
import os
import struct
import sys
from pathlib import Path

import numpy as np
import gguf


def read_safetensors(path):
    """Yields (name, float32 array) for each tensor of a safetensors file."""
    with open(path, "rb") as f:
        (header_len,) = struct.unpack("<Q", f.read(8))
        header = json.loads(f.read(header_len))
    data = np.memmap(path, dtype=np.uint8, mode="r", offset=8 + header_len)
    for name, info in header.items():
        if name == "__metadata__":
            continue
        start, end = info["data_offsets"]
        raw = data[start:end]
        dtype = info["dtype"]
        if dtype == "BF16":
            arr = (raw.view(np.uint16).astype(np.uint32) << 16).view(np.float32)
        elif dtype == "F16":
            arr = raw.view(np.float16).astype(np.float32)
        elif dtype == "F32":
            arr = raw.view(np.float32).copy()
        else:
            raise SystemExit(f"{name}: tensor type {dtype} is not supported")
        yield name, arr.reshape(info["shape"])


def permute(weights, n_head, n_head_kv):
    """llama.cpp's rotary layout: the same reordering as its converter."""
    if n_head_kv is not None and n_head != n_head_kv:
        n_head = n_head_kv
    return (weights.reshape(n_head, 2, weights.shape[0] // n_head // 2, *weights.shape[1:])
            .swapaxes(1, 2)
            .reshape(weights.shape))


def add_vocab(writer, folder, vocab_size):
    tok = json.loads((folder / "tokenizer.json").read_text(encoding="utf-8"))
    model = tok["model"]
    if model.get("type") != "BPE" or tok.get("decoder", {}).get("type") != "ByteLevel":
        raise SystemExit("only a GPT-2 style byte-level BPE tokenizer is supported")
    reverse = {i: t for t, i in model["vocab"].items()}
    added = {a["id"]: a for a in tok.get("added_tokens", [])}
    for a in added.values():
        reverse[a["id"]] = a["content"]
    tokens, types = [], []
    for i in range(vocab_size):
        if i not in reverse:
            tokens.append(f"[PAD{i}]")
            types.append(gguf.TokenType.UNUSED)
        elif i in added:
            tokens.append(reverse[i])
            types.append(gguf.TokenType.CONTROL if added[i].get("special")
                         else gguf.TokenType.USER_DEFINED)
        else:
            tokens.append(reverse[i])
            types.append(gguf.TokenType.NORMAL)
    writer.add_tokenizer_model("gpt2")
    # SmolLM's pre-tokenizer, the name llama.cpp's converter gives it.
    writer.add_tokenizer_pre("smollm")
    writer.add_token_list(tokens)
    writer.add_token_types(types)
    gguf.SpecialVocab(folder, load_merges=True).add_to_gguf(writer)


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    folder, output = Path(sys.argv[1]), Path(sys.argv[2])
    hp = json.loads((folder / "config.json").read_text(encoding="utf-8"))
    if hp.get("architectures") != ["LlamaForCausalLM"]:
        raise SystemExit(f"architecture {hp.get('architectures')} is not supported")
    if hp.get("rope_scaling"):
        raise SystemExit("rope scaling is not supported")
    weights = sorted(folder.glob("*.safetensors"))
    if len(weights) != 1:
        raise SystemExit("expected exactly one .safetensors file")

    n_head, n_head_kv = hp["num_attention_heads"], hp.get("num_key_value_heads")
    n_blocks = hp["num_hidden_layers"]
    tmp = output.with_name(output.name + ".part")
    writer = gguf.GGUFWriter(tmp, "llama")
    writer.add_name(folder.name)
    writer.add_context_length(hp["max_position_embeddings"])
    writer.add_embedding_length(hp["hidden_size"])
    writer.add_block_count(n_blocks)
    writer.add_feed_forward_length(hp["intermediate_size"])
    writer.add_head_count(n_head)
    writer.add_head_count_kv(n_head_kv or n_head)
    writer.add_rope_freq_base(hp.get("rope_theta", 10000.0))
    writer.add_layer_norm_rms_eps(hp["rms_norm_eps"])
    writer.add_vocab_size(hp["vocab_size"])
    writer.add_rope_dimension_count(hp["hidden_size"] // n_head)
    writer.add_file_type(gguf.LlamaFileType.MOSTLY_Q8_0)
    add_vocab(writer, folder, hp["vocab_size"])

    names = gguf.get_tensor_name_map(gguf.MODEL_ARCH.LLAMA, n_blocks)
    for name, data in read_safetensors(weights[0]):
        if name.endswith("rotary_emb.inv_freq"):
            continue
        if name.endswith("q_proj.weight"):
            data = permute(data, n_head, n_head)
        elif name.endswith("k_proj.weight"):
            data = permute(data, n_head, n_head_kv)
        new_name = names.get_name(name, try_suffixes=(".weight", ".bias"))
        if new_name is None:
            raise SystemExit(f"cannot map tensor {name}")
        if data.ndim == 1:
            writer.add_tensor(new_name, data.astype(np.float32))
        else:
            q = gguf.quants.quantize(data, gguf.GGMLQuantizationType.Q8_0)
            writer.add_tensor(new_name, q, raw_dtype=gguf.GGMLQuantizationType.Q8_0)

    writer.write_header_to_file()
    writer.write_kv_data_to_file()
    writer.write_tensors_to_file()
    writer.close()
    os.replace(tmp, output)


if __name__ == "__main__":
    main()
