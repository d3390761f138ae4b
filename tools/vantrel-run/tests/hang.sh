# Never ends by itself.
echo started
exec sleep 60
