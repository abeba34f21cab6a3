"""The main job against the local store: start vxs-store on loopback, connect
a dataset, save a checkpoint through a multipart upload, read objects back
(on demand and whole), and say plainly what is not there yet."""
import json
import os
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

import vxs_connector as vxs  # noqa: E402
from vxs_store_fixture import VxsStore  # noqa: E402


def main() -> int:
    print("vxs_connector loaded from", vxs.__file__)
    with tempfile.TemporaryDirectory() as tmp:
        config = os.path.join(tmp, "config.json")
        with open(config, "w") as f:
            json.dump({"logLevel": 2, "logPath": "", "auditPath": "",
                       "checkpointConfig": {"writeIoSizeMB": 4, "uploadIoSizeMB": 8,
                                            "uploadConcurrency": 4,
                                            "uploadBufferSizeMB": 64}}, f)
        with VxsStore(os.path.join(tmp, "store")) as store:
            store.create_bucket("demo")
            for i in range(4):
                store.put_object("demo", "train/%05d.bin" % i, os.urandom(100 * 1024))
            print("local store at", store.endpoint)
            ds = vxs.new_vxs_dataset("http://" + store.endpoint, cred_path=store.cred_path,
                                     config_path=config)

            checkpoint = os.urandom(64 << 20)
            t0 = time.time()
            with ds.open_wo("demo", "ckpt/step-100.pt") as out:
                for at in range(0, len(checkpoint), 8 << 20):
                    out.write(checkpoint[at:at + (8 << 20)])
            t1 = time.time()
            back = ds.open_ro("demo", "ckpt/step-100.pt", 0, 2).read()
            t2 = time.time()
            assert back == checkpoint, "checkpoint bytes differ"
            print("checkpoint: 64 MiB written in %.2f s, read back in %.2f s, identical"
                  % (t1 - t0, t2 - t1))

            for i in range(4):
                obj = ds.open_ro("demo", "train/%05d.bin" % i)
                body = obj.read()
                print("train/%05d.bin: %d bytes, first byte %d" % (i, len(body), body[0]))

    print()
    print("Not available yet in this build: listing (DataSet.list), iterators with")
    print("prefetch (list_from_uris, list_from_tar), memory-mapped and tar-member")
    print("objects (open_ro types 1 and 3), multi-process iteration and tar generation.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
