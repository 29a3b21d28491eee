curl -X GET 'https://x.test/q?a=1&k=v' \
  --data-binary '@body.bin'