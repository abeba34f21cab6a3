"""The main job, as far as this build goes: import the module, make data
objects, and say plainly which capabilities are not there yet."""
import json
import os
import sys
import tempfile

import vxs_connector as vxs


def main() -> int:
    print("vxs_connector loaded from", vxs.__file__)
    obj = vxs.new_data_object("vxs://demo-bucket/train/00001.jpg", 1024, "cat")
    print("data object:", obj.key, "size", obj.size, "label", obj.label)
    print("seek to end:", obj.seek(0, 2))

    with tempfile.TemporaryDirectory() as tmp:
        config = os.path.join(tmp, "config.json")
        with open(config, "w") as f:
            json.dump({"logLevel": 1, "logPath": "", "auditPath": ""}, f)
        try:
            vxs.new_vxs_dataset("vxs-local.localhost:9000", config_path=config)
        except RuntimeError as e:
            print("new_vxs_dataset:", e)

    print()
    print("Not available yet in this build: the store client (new_vxs_dataset cannot")
    print("connect), listing, prefetching iterators, open_ro/open_wo on a store, tar")
    print("archives and multi-process iteration.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
