curl --globoff '{{base}}/items/7?x=1' \
  -H 'Accept: application/json' \
  -H 'authorization: old' \
  -H 'X-Empty;' \
  -H 'Authorization: Bearer {{token}}' \
  --data-raw '{"name": "it'\''s"}'