kolv-signature-v1
repo: main
file: repo.db
sha256: 1bc04b5291c26a46d918139138b992d2de976d6851d0893b0476b85bfbdfc6e6
created: 2025-03-01T14:05:09Z
keyid: 21fe31dfa154a261
signature: YqD2gHj/t2wNufSGQjIn6lzYZTX8viz2BH+hndf5dRBfxUZ2reSYadwHB8q1Kuq4uDIhjudbOh742nXNzVUYAg==
extra: line
