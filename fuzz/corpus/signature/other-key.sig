kolv-signature-v1
repo: core
file: repo.db
sha256: 1bc04b5291c26a46d918139138b992d2de976d6851d0893b0476b85bfbdfc6e6
created: 1970-01-01T00:00:00Z
keyid: 0123456789abcdef
signature: G3AdY+zMHl9/eAqM0jCbKS6H9t+cJsFGfXrWGdnDyzgD3NEgCS097sEHU0mrYz1eJeOk2nn0YiNAmQuoLivPAQ==
