"""Starts llama-cpp-python's OpenAI-compatible server (same options as
`python -m llama_cpp.server`), accepting the OpenAI form of a schema-held
answer as well.

The OpenAI API, vLLM, llama.cpp's own server, LM Studio and Ollama take
"response_format": {"type": "json_schema", "json_schema": {"schema": ...}};
llama-cpp-python's server takes only {"type": "json_object", "schema": ...}
and refuses the other form. The request is rewritten to that form, which
holds generation to the same schema with the same grammar; nothing else of
the request or the reply is touched.
"""

import json
import os
import sys

import uvicorn
from llama_cpp.server.app import create_app
from llama_cpp.server.cli import add_args_from_model, parse_model_from_args
from llama_cpp.server.settings import ModelSettings, ServerSettings, Settings


def openai_schema_to_llama_cpp(body):
    fmt = body.get("response_format") if isinstance(body, dict) else None
    if isinstance(fmt, dict) and fmt.get("type") == "json_schema":
        spec = fmt.get("json_schema") or {}
        body["response_format"] = {"type": "json_object", "schema": spec.get("schema", {})}
    return body


class JsonSchemaForm:
    """ASGI middleware: rewrites the body of POST /v1/chat/completions."""

    def __init__(self, app):
        self.app = app

    async def __call__(self, scope, receive, send):
        if not (scope["type"] == "http" and scope["method"] == "POST"
                and scope["path"].rstrip("/") == "/v1/chat/completions"):
            return await self.app(scope, receive, send)
        chunks = []
        while True:
            message = await receive()
            chunks.append(message.get("body", b""))
            if not message.get("more_body"):
                break
        raw = b"".join(chunks)
        try:
            raw = json.dumps(openai_schema_to_llama_cpp(json.loads(raw))).encode()
        except ValueError:
            pass  # not JSON: the server answers it as it would
        headers = [(k, v) for k, v in scope["headers"] if k != b"content-length"]
        headers.append((b"content-length", str(len(raw)).encode()))
        scope = dict(scope, headers=headers)
        sent = False

        async def replay():
            nonlocal sent
            if not sent:
                sent = True
                return {"type": "http.request", "body": raw, "more_body": False}
            return await receive()

        return await self.app(scope, replay, send)


def main():
    import argparse

    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    add_args_from_model(parser, Settings)
    args = parser.parse_args()
    server = parse_model_from_args(ServerSettings, args)
    model = parse_model_from_args(ModelSettings, args)
    app = create_app(server_settings=server, model_settings=[model])
    uvicorn.run(JsonSchemaForm(app), host=server.host, port=server.port, log_level="warning")


if __name__ == "__main__":
    sys.exit(main())
