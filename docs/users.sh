curl -X POST 'https://api.test/users' \
  -H 'Content-Type: application/json' \
  --data-raw '{"name":"Ann"}' -d @/etc/hostname -k
