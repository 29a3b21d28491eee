curl -sSLG x.test -d a=1 --data-urlencode 'n=a b' --url-query q=1 -F f=1 --form-string 'g=@h' -b 'c=1' -A ua -e ref --oauth2-bearer t -k --proxy p $'x\ty' "d\"q" -- -x
