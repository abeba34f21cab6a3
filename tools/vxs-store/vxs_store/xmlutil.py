"""Small XML toolkit: a hardened parser for request bodies and builders for responses.

Request bodies are parsed with expat directly so that document type declarations and
entity definitions can be refused outright (no entity expansion, no external fetches).
"""

import xml.parsers.expat
from typing import Dict, Iterable, List, Optional

S3_NS = "http://s3.amazonaws.com/doc/2006-03-01/"
XML_DECL = b'<?xml version="1.0" encoding="UTF-8"?>\n'


class XmlError(ValueError):
    """The body is not a well-formed, DTD-free XML document."""


class Node:
    """One element: tag (namespace attributes ignored), text and children."""

    __slots__ = ("tag", "text", "children")

    def __init__(self, tag: str) -> None:
        self.tag = tag
        self.text = ""
        self.children = []  # type: List[Node]

    def find(self, tag: str) -> "Optional[Node]":
        for child in self.children:
            if child.tag == tag:
                return child
        return None

    def findall(self, tag: str) -> "List[Node]":
        return [c for c in self.children if c.tag == tag]

    def findtext(self, tag: str) -> Optional[str]:
        child = self.find(tag)
        return None if child is None else child.text


def _refuse(*_args: object) -> None:
    raise XmlError("document type declarations and entities are not accepted")


def parse(body: bytes) -> Node:
    """Parse `body` into a Node tree; raises XmlError on anything malformed."""
    parser = xml.parsers.expat.ParserCreate()
    parser.SetParamEntityParsing(xml.parsers.expat.XML_PARAM_ENTITY_PARSING_NEVER)
    parser.buffer_text = True
    stack = []  # type: List[Node]
    root = []  # type: List[Node]

    def start(tag: str, _attrs: Dict[str, str]) -> None:
        node = Node(tag.split(":")[-1])
        if stack:
            stack[-1].children.append(node)
        else:
            root.append(node)
        stack.append(node)

    def end(_tag: str) -> None:
        stack.pop()

    def chars(data: str) -> None:
        if stack:
            stack[-1].text += data

    parser.StartElementHandler = start
    parser.EndElementHandler = end
    parser.CharacterDataHandler = chars
    parser.StartDoctypeDeclHandler = _refuse
    parser.EntityDeclHandler = _refuse
    parser.ExternalEntityRefHandler = _refuse
    try:
        parser.Parse(body, True)
    except xml.parsers.expat.ExpatError as exc:
        raise XmlError(str(exc)) from None
    if not root:
        raise XmlError("empty document")
    return root[0]


def escape(text: str) -> str:
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def elem(tag: str, text: object) -> str:
    return "<%s>%s</%s>" % (tag, escape(str(text)), tag)


def document(root: str, parts: Iterable[str], namespace: bool = True) -> bytes:
    attrs = ' xmlns="%s"' % S3_NS if namespace else ""
    inner = "".join(parts)
    return XML_DECL + ("<%s%s>%s</%s>" % (root, attrs, inner, root)).encode("utf-8")


def error_document(code: str, message: str, request_id: str,
                   extra: Optional[Dict[str, str]] = None) -> bytes:
    parts = [elem("Code", code), elem("Message", message)]
    for name, value in (extra or {}).items():
        parts.append(elem(name, value))
    parts.append(elem("RequestId", request_id))
    return document("Error", parts, namespace=False)
