<?php
$curl = curl_init();
curl_setopt_array($curl, [
    CURLOPT_URL => 'https://x.test/q?a=1&k=v',
    CURLOPT_RETURNTRANSFER => true,
    CURLOPT_CUSTOMREQUEST => 'GET',
    CURLOPT_POSTFIELDS => file_get_contents('body.bin'),
]);
$response = curl_exec($curl);
echo curl_getinfo($curl, CURLINFO_HTTP_CODE), " ", $response;
