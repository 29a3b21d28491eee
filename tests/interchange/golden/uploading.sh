curl -X PUT 'https://x.test/up' \
  -H 'Content-Type: text/plain' \
  -u 'ann:p w' \
  --form-string 'note=hi' \
  -F 'doc=@files/a.pdf'