"""Complete dataset versions in a local cache directory, loaded through a
logged-in client against the fake service (the dataset and version lookups
are answered, the directory is already marked complete)."""

import json

from test_client import logged_in
from test_datasets import dataset, version

DS = "/data-micro-services/v2/datasets"


def write_version(root, infos, files=None):
    """Writes root/cats_1.0 with one info file per entity id (a JSON value, or
    raw text/bytes) and the given data files; marks it complete."""
    d = root / "cats_1.0"
    d.mkdir(parents=True, exist_ok=True)
    for entity_id, info in infos.items():
        data = info if isinstance(info, (str, bytes)) else json.dumps(info)
        p = d / f"{entity_id}_info.json"
        (p.write_bytes if isinstance(data, bytes) else p.write_text)(data)
    for name, content in (files or {}).items():
        p = d / name
        p.parent.mkdir(parents=True, exist_ok=True)
        (p.write_bytes if isinstance(content, bytes) else p.write_text)(content)
    (d / ".velta-cache-complete").write_text("ok")
    return d


class LocalVersions:
    def __init__(self, service, root):
        self.service = service
        self.root = root
        self.client = logged_in(service)
        service.route("GET", DS + "/filter", {"json": {"items": [dataset(5, "cats")]}})
        service.route("GET", DS + "/versions/5/1.0", {"json": version(9, "1.0")})

    def write(self, infos, files=None):
        return write_version(self.root, infos, files)

    def selector(self):
        return {"dataset_id": 5, "version_no": "1.0", "dataset_path": str(self.root)}

    def dataset(self, infos=None, files=None, **kwargs):
        if infos is not None:
            self.write(infos, files)
        return self.client.load_velta_dataset(**self.selector(), **kwargs)

    def order(self):
        """The entity ids of the written version in index order."""
        ds = self.dataset()
        return [ds[i]["entity_id"] for i in range(len(ds))]

    def loader(self, infos=None, files=None, **kwargs):
        if infos is not None:
            self.write(infos, files)
        return self.client.get_dataset_loader(**self.selector(), **kwargs)
