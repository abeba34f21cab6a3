"""vxs-store: a standalone local object store speaking the VXS4 protocol (and the S3 dialect).

It is written independently of the C++ client so that a misreading of the protocol on
either side shows up as a failing test instead of being mirrored.
"""

__version__ = "0.1"
