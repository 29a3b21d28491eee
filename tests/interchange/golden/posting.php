<?php
$curl = curl_init();
curl_setopt_array($curl, [
    CURLOPT_URL => '{{base}}/items/7?x=1',
    CURLOPT_RETURNTRANSFER => true,
    CURLOPT_CUSTOMREQUEST => 'POST',
    CURLOPT_HTTPHEADER => [
        'Accept: application/json',
        'X-Empty: ',
        'Authorization: Bearer {{token}}',
    ],
    CURLOPT_POSTFIELDS => '{"name": "it\'s"}',
]);
$response = curl_exec($curl);
echo curl_getinfo($curl, CURLINFO_HTTP_CODE), " ", $response;
